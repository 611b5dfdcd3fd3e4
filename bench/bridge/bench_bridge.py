#!/usr/bin/python3
"""Tavik-Bridge under load: N scripted H4 controllers on Unix-domain sockets
(one process, pacing reports evenly over the anchors) behind the bridge, and
a gateway side (another process) reading the bridge's TCP port. Each report
carries its anchor's sequence number and its send time (CLOCK_MONOTONIC, the
same clock in every process) in a manufacturer-specific AD structure; the
gateway side stamps every read as it returns and decodes the frames after the
run, so decoding costs it nothing while it reads.

Prints, for each of --runs runs:
  latency   controller's send -> frame read on the gateway side, p50/p99/max
            through the bridge, and the same harness with no bridge (the
            gateway side reads the controllers' sockets itself): the floor
  CPU       the bridge process, percent of one core over the measured window
            (utime+stime from /proc/PID/stat)
  memory    Private_Clean+Private_Dirty of the bridge (/proc/PID/smaps_rollup)
            with 1 anchor and with N anchors, both under load: total / N and
            growth per added anchor
  loss      reports sent, received, lost or out of order per anchor, and the
            bridge's own drop count

usage: bench_bridge.py [--build DIR] [--seconds S] [--rate R] [--anchors N]
                       [--runs K] [--bridge PATH] [--bridge-cpu C] [--bench-cpus A,B]
"""
import argparse
import multiprocessing as mp
import os
import re
import selectors
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from ryxwire import cobs_decode, unframe  # noqa: E402

COMPANY = 0xFFFF  # the test company identifier
# One LE Advertising Report event, one report, 16 bytes of data: a
# manufacturer-specific structure with the sequence number and the send time.
REPORT = struct.Struct("<BBBBBBB6sBBBHIQb")
REPORT_LEN = REPORT.size  # 31


def report(anchor, seq, t_ns):
    addr = bytes([anchor, 0, 0, 1, 0xAA, 0])
    return REPORT.pack(0x04, 0x3E, REPORT_LEN - 3, 0x02, 1, 0, 0, addr, 16, 15, 0xFF, COMPANY, seq, t_ns, -59)


def parse_report(p):
    """(anchor, seq, t_ns) of one of our reports (indicator first), or None."""
    if len(p) != REPORT_LEN or p[0] != 0x04 or p[1] != 0x3E or p[3] != 0x02:
        return None
    f = REPORT.unpack(p)
    return f[7][0], f[12], f[13]


def pin(cpus):
    if cpus:
        os.sched_setaffinity(0, cpus)


# --- controllers --------------------------------------------------------------------------

def controllers(paths, cpus, conn, rate, warm, seconds):
    """Listens on `paths`, accepts one connection on each, then on "go" sends
    `rate` reports/s in all, round-robin over the anchors, for warm+seconds."""
    pin(cpus)
    lsocks = []
    for p in paths:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(p)
        s.listen(1)
        s.settimeout(30)
        lsocks.append(s)
    conn.send("listening")
    socks = []
    for s in lsocks:
        c, _ = s.accept()
        c.setblocking(True)
        socks.append(c)
        s.close()
    conn.send("connected")
    conn.recv()  # go
    n = len(socks)
    seq = [0] * n
    period = 1e9 / rate
    t_start = time.monotonic_ns()
    end = t_start + int((warm + seconds) * 1e9)
    conn.send(t_start)
    k = 0
    late = 0
    mono, sleep = time.monotonic_ns, time.sleep
    while True:
        due = t_start + int(k * period)
        if due >= end:
            break
        now = mono()
        if due > now:
            sleep((due - now) / 1e9)
            continue
        if now - due > 1_000_000:
            late += 1
        i = k % n
        socks[i].send(report(i + 1, seq[i], mono()))
        seq[i] = (seq[i] + 1) & 0xFFFFFFFF
        k += 1
    conn.send({"sent": k, "late": late, "per_anchor": seq})
    conn.recv()  # done: keep the sockets open until the reader is through
    for c in socks:
        c.close()


# --- gateway side -------------------------------------------------------------------------

def read_tcp(port, cpus, conn):
    """Reads the bridge's line until told to stop; returns the chunks with the
    time each read returned."""
    pin(cpus)
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.settimeout(0.2)
    conn.send("connected")
    chunks = []
    mono = time.monotonic_ns
    while not conn.poll():
        try:
            b = s.recv(65536)
        except socket.timeout:
            continue
        t = mono()
        if not b:
            break
        chunks.append((t, b))
    conn.recv()
    s.close()
    conn.send(chunks)


def read_direct(paths, cpus, conn, anchors_ready):
    """The floor: the gateway side reads the controllers' sockets itself."""
    pin(cpus)
    sel = selectors.DefaultSelector()
    socks = []
    for p in paths:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(p)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, len(socks))
        socks.append(s)
    anchors_ready.set()
    conn.send("connected")
    chunks = [[] for _ in socks]
    mono = time.monotonic_ns
    while not conn.poll():
        for key, _ in sel.select(0.2):
            b = key.fileobj.recv(65536)
            t = mono()
            if b:
                chunks[key.data].append((t, b))
    conn.recv()
    for s in socks:
        s.close()
    conn.send(chunks)


def frames_of(chunks):
    """(arrival ns, anchor, seq, send ns) of every report of ours on the line."""
    out, held, bad = [], b"", 0
    for t, b in chunks:
        parts = (held + b).split(b"\x00")
        held = parts.pop()
        for block in parts:
            if not block:
                continue
            try:
                f = unframe(cobs_decode(block))
            except ValueError:
                f = None
            if f is None:
                bad += 1
                continue
            ch, typ, payload = f
            if typ != 0x15:
                continue
            r = parse_report(payload)
            if r and ch == 5 * r[0] + 1:
                out.append((t, *r))
    return out, bad


def packets_of(chunks_per_anchor):
    out = []
    for chunks in chunks_per_anchor:
        held = b""
        for t, b in chunks:
            held += b
            while len(held) >= REPORT_LEN:
                r = parse_report(held[:REPORT_LEN])
                held = held[REPORT_LEN:]
                if r:
                    out.append((t, *r))
    return out


# --- the bridge process -------------------------------------------------------------------

class Proc:
    def __init__(self, args, out):
        self.out = out
        self.log = open(out, "w+")
        self.p = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT, text=True)

    def text(self):
        with open(self.out) as f:
            return f.read()

    def wait_for(self, pattern, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            m = re.search(pattern, self.text())
            if m:
                return m
            if self.p.poll() is not None:
                break
            time.sleep(0.02)
        raise RuntimeError(f"bridge: no {pattern!r} in time:\n{self.text()}")

    def cpu_ticks(self):
        with open(f"/proc/{self.p.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime

    def private_kib(self):
        kib = 0
        with open(f"/proc/{self.p.pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith(("Private_Clean:", "Private_Dirty:")):
                    kib += int(line.split()[1])
        return kib

    def private_file_kib(self):
        """The part of the private memory in mappings of files (code, relocated data)."""
        kib, name = 0, ""
        with open(f"/proc/{self.p.pid}/smaps") as f:
            for line in f:
                head = line.split()
                if re.match(r"^[0-9a-f]+-[0-9a-f]+$", head[0]):
                    name = head[5] if len(head) > 5 else ""
                elif head[0] in ("Private_Clean:", "Private_Dirty:") and name.startswith("/"):
                    kib += int(head[1])
        return kib

    def threads(self):
        return len(os.listdir(f"/proc/{self.p.pid}/task"))

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.log.close()


def pct(xs, q):
    if not xs:
        return float("nan")
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))]


def check(recs, anchors):
    """Reports lost (gaps) and out of order, per anchor, over what arrived."""
    last = {}
    lost = reordered = 0
    for _, a, seq, _ in recs:
        if a in last:
            if seq <= last[a]:
                reordered += 1
                continue
            lost += seq - last[a] - 1
        last[a] = seq
    return lost, reordered


def window(recs, t0, t1):
    return [r for r in recs if t0 <= r[3] < t1]


def run_once(a, mode, anchors, seconds, tmp, tag):
    """One measured window; mode "bridge" or "floor"."""
    ctx = mp.get_context("fork")
    paths = [os.path.join(tmp, f"{tag}-a{i}") for i in range(1, anchors + 1)]
    rate = a.rate * anchors / a.anchors
    cc, cp = ctx.Pipe()
    ctl = ctx.Process(target=controllers, args=(paths, [a.bench_cpus[0]], cp, rate, a.warm, seconds))
    ctl.start()
    assert cc.poll(30) and cc.recv() == "listening"
    bridge = None
    rc, rp = ctx.Pipe()
    res = {"mode": mode, "anchors": anchors, "rate": rate}
    try:
        if mode == "bridge":
            args = ["taskset", "-c", str(a.bridge_cpu), a.bridge,
                    "--listen", "127.0.0.1:0", "--cfgpath", tmp]
            for i, p in enumerate(paths, 1):
                args += ["--anchor", f"{i}=unix:{p}"]
            bridge = Proc(args, os.path.join(tmp, f"{tag}.out"))
            port = int(bridge.wait_for(r"tcp 127\.0\.0\.1:(\d+)").group(1))
            assert cc.poll(30) and cc.recv() == "connected"
            rd = ctx.Process(target=read_tcp, args=(port, [a.bench_cpus[1]], rp))
        else:
            ready = ctx.Event()
            rd = ctx.Process(target=read_direct, args=(paths, [a.bench_cpus[1]], rp, ready))
        rd.start()
        assert rc.poll(30) and rc.recv() == "connected"
        if mode == "floor":
            assert cc.poll(30) and cc.recv() == "connected"
        time.sleep(0.3)  # the boot texts read
        cc.send("go")
        t_start = cc.recv()
        t0 = t_start + int(a.warm * 1e9)
        t1 = t0 + int(seconds * 1e9)
        time.sleep(max(0, (t0 - time.monotonic_ns()) / 1e9))
        if bridge:
            cpu0, m0 = bridge.cpu_ticks(), time.monotonic()
        time.sleep(max(0, (t1 - time.monotonic_ns()) / 1e9))
        if bridge:
            cpu1, m1 = bridge.cpu_ticks(), time.monotonic()
            res["cpu"] = (cpu1 - cpu0) / os.sysconf("SC_CLK_TCK") / (m1 - m0) * 100
            res["private_kib"] = bridge.private_kib()
            res["private_file_kib"] = bridge.private_file_kib()
            res["threads"] = bridge.threads()
        sent = cc.recv()
        time.sleep(0.5)  # the last reports through
        rc.send("stop")
        chunks = rc.recv()
        rd.join(10)
        cc.send("done")
        ctl.join(10)
        if mode == "bridge":
            recs, res["bad_frames"] = frames_of(chunks)
        else:
            recs, res["bad_frames"] = packets_of(chunks), 0
        recs.sort(key=lambda r: r[0])
        res["sent"] = sent["sent"]
        res["late"] = sent["late"]
        res["received"] = len(recs)
        res["lost"], res["reordered"] = check(sorted(recs, key=lambda r: (r[1], r[0])), anchors)
        res["lost"] += sum(s - 1 - max((r[2] for r in recs if r[1] == i + 1), default=-1)
                           for i, s in enumerate(sent["per_anchor"]))
        lat = [(r[0] - r[3]) / 1e3 for r in window(recs, t0, t1)]
        res["n_window"] = len(lat)
        res["p50"], res["p99"], res["max"] = pct(lat, 0.50), pct(lat, 0.99), max(lat, default=float("nan"))
    finally:
        if bridge:
            bridge.stop()
            m = re.search(r"(\d+) reports dropped", bridge.text())
            res["bridge_drops"] = int(m.group(1)) if m else None
        for p in paths:
            if os.path.exists(p):
                os.unlink(p)
        for pr in (ctl,):
            if pr.is_alive():
                pr.kill()
    return res


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.environ.get("TAVIK_BUILD", "build"))
    ap.add_argument("--seconds", type=float, default=10, help="measured window of each run")
    ap.add_argument("--warm", type=float, default=1.5, help="seconds of load before the window")
    ap.add_argument("--rate", type=float, default=20000, help="reports/s in all")
    ap.add_argument("--anchors", type=int, default=20)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--bridge", help="the Tavik-Bridge to run (default: the one in --build)")
    ap.add_argument("--bridge-cpu", type=int, default=2)
    ap.add_argument("--bench-cpus", default="3,4", help="CPUs of the controllers and of the gateway side")
    ap.add_argument("--no-floor", action="store_true", help="leave out the run without a bridge")
    a = ap.parse_args()
    a.bench_cpus = [int(c) for c in a.bench_cpus.split(",")]
    if len(a.bench_cpus) == 1:
        a.bench_cpus *= 2
    a.build = os.path.abspath(a.build)
    a.bridge = os.path.abspath(a.bridge or os.path.join(a.build, "apps/tavik-bridge/Tavik-Bridge"))
    print(f"{a.anchors} anchors, {a.rate:,.0f} reports/s in all, {a.seconds:g} s windows, bridge on CPU "
          f"{a.bridge_cpu}, controllers on CPU {a.bench_cpus[0]}, gateway side on CPU {a.bench_cpus[1]}")
    with tempfile.TemporaryDirectory(prefix="bench-bridge-") as tmp:
        for run in range(1, a.runs + 1):
            print(f"run {run}")
            rows = []
            if not a.no_floor:
                rows.append(run_once(a, "floor", a.anchors, a.seconds, tmp, f"r{run}f"))
            one = run_once(a, "bridge", 1, min(a.seconds, 3), tmp, f"r{run}o")
            full = run_once(a, "bridge", a.anchors, a.seconds, tmp, f"r{run}b")
            rows.append(full)
            for r in rows:
                what = "no bridge (floor)" if r["mode"] == "floor" else "through the bridge"
                print(f"  {what:20} latency p50 {r['p50']:7.0f} us  p99 {r['p99']:7.0f} us  max {r['max']:7.0f} us"
                      f"  ({r['n_window']} reports in the window)")
            f = rows[0] if not a.no_floor else None
            if f:
                print(f"  {'bridge adds':20} p50 {full['p50'] - f['p50']:+7.0f} us  p99 {full['p99'] - f['p99']:+7.0f} us"
                      "  (target: at most 1000 us added to p99;"
                      " the p99 through the bridge bounds it too)")
            print(f"  bridge CPU {full['cpu']:.1f}% of one core at {full['rate']:,.0f} reports/s (target: at most 10%);"
                  f" {one['cpu']:.1f}% with 1 anchor at {one['rate']:,.0f}/s; {full['threads']} thread(s)")
            p1, pn = one["private_kib"], full["private_kib"]
            print(f"  private memory: {p1} KiB with 1 anchor, {pn} KiB with {a.anchors}: {pn / a.anchors:.1f} KiB"
                  f" per anchor, {(pn - p1) / max(1, a.anchors - 1):.1f} KiB per added anchor (target: at most 32)")
            f1, fn = one["private_file_kib"], full["private_file_kib"]
            print(f"    of which in mappings of files (code, relocated data): {f1} KiB and {fn} KiB;"
                  f" the rest (heap, stacks, anonymous): {p1 - f1} KiB and {pn - fn} KiB,"
                  f" {(pn - fn) / a.anchors:.1f} KiB per anchor")
            for r in rows + [one]:
                print(f"  {r['mode']:6} {r['anchors']:2} anchors: sent {r['sent']}, received {r['received']},"
                      f" lost {r['lost']}, out of order {r['reordered']}, bad frames {r['bad_frames']},"
                      f" sender late >1 ms {r['late']}"
                      + (f", bridge dropped {r['bridge_drops']}" if r["mode"] == "bridge" else ""))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
