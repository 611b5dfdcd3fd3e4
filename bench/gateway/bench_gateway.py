#!/usr/bin/python3
"""Drives the gateway's whole main path: simulated bridge -> ryx -> anchor bus
-> HCI reader -> advertisement handler -> scan record -> scan-port client.
Tavik-Sim floods numbered reports that carry their send time; a scan-port
client counts, checks and times the records. Prints:

  throughput  records/s at the client, gateway CPU seconds per million
              records, records lost or out of order per anchor and resident
              memory, 1 line x --anchors anchors, at 100,000 records/s offered
              and flat out (the bridge sends as fast as the gateway reads)
  latency     report sent -> record received, median and p99, at a fixed
              moderate rate (--rate records/s over 4 anchors)
  memory      gateway resident memory, and the private part of it (without
              shared library pages), with 1 x 20 and 4 x 20 anchors scanning

usage: bench_gateway.py [--build DIR] [--seconds S] [--anchors N] [--rate R] [--flood-rate R]
                        [--only PHASE] [--pin CPU] [--callgrind OUT] [--emulator CMD --host-build DIR]
The build directory defaults to $TAVIK_BUILD or ./build. A cross build's
gateway runs under --emulator (e.g. "qemu-arm-static -L build-armhf/sysroot"),
against the simulator of the host's build; its memory figures then also name
the part that is the emulated program's own, without the emulator's.
"""
import argparse
import collections
import os
import re
import shlex
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

TICK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def free_ports(n):
    out, socks = [], []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
        out.append(s.getsockname()[1])
    for s in socks:
        s.close()
    return out


class Proc:
    def __init__(self, args, cwd, name, env=None):
        self.out = open(os.path.join(cwd, name + ".stdout"), "wb")
        self.err = open(os.path.join(cwd, name + ".stderr"), "wb")
        self.path = os.path.join(cwd, name + ".stdout")
        self.p = subprocess.Popen(args, cwd=cwd, stdout=self.out, stderr=self.err, stdin=subprocess.DEVNULL,
                                  env={**os.environ, **(env or {})})

    def text(self):
        with open(self.path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, what, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            t = self.text()
            if what in t:
                return t
            if self.p.poll() is not None:
                break
            time.sleep(0.05)
        sys.exit(f"no {what!r} from {self.p.args[0]}:\n{self.text()[-2000:]}")

    def cpu(self):
        with open(f"/proc/{self.p.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime

    def rss(self):
        with open(f"/proc/{self.p.pid}/statm") as f:
            return int(f.read().split()[1]) * PAGE

    def rss_anon(self):
        """Private memory only: resident memory less the shared library and program pages."""
        with open(f"/proc/{self.p.pid}/status") as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1]) * 1024
        return 0

    def guest(self):
        """Resident and private memory of the emulated program alone: the
        emulator keeps the guest's address space as one unbroken run of
        mappings, found from the one that maps the program's file."""
        maps, cur = [], None
        with open(f"/proc/{self.p.pid}/smaps") as f:
            for line in f:
                head = line.split()
                if "-" in head[0] and not head[0].endswith(":"):
                    lo, hi = (int(x, 16) for x in head[0].split("-"))
                    cur = {"lo": lo, "hi": hi, "path": head[5] if len(head) > 5 else "", "Rss": 0, "Anonymous": 0}
                    maps.append(cur)
                elif head[0].rstrip(":") in ("Rss", "Anonymous"):
                    cur[head[0].rstrip(":")] = int(head[1]) * 1024
        i = next(i for i, m in enumerate(maps) if m["path"].endswith("/" + self.program))
        lo = hi = i
        while lo > 0 and maps[lo - 1]["hi"] == maps[lo]["lo"]:
            lo -= 1
        while hi + 1 < len(maps) and maps[hi + 1]["lo"] == maps[hi]["hi"]:
            hi += 1
        run = maps[lo:hi + 1]
        return sum(m["Rss"] for m in run), sum(m["Anonymous"] for m in run)

    def threads(self):
        return len(os.listdir(f"/proc/{self.p.pid}/task"))

    def stop(self):
        # An interrupt ends both programs at once, and lets a profiler write its file.
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGINT)
            try:
                self.p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.out.close()
        self.err.close()


class Bench:
    def __init__(self, build, workdir):
        self.build = build
        self.dir = workdir
        self.procs = []
        self.n = 0
        self.wrap = []  # command in front of the gateway, e.g. valgrind
        self.emulator = []
        self.host_build = build

    def start(self, args, name, env=None, cwd=None):
        p = Proc(args, cwd or self.dir, name, env)
        self.procs.append(p)
        return p

    def sim(self, anchors, *args):
        self.n += 1
        p = self.start([os.path.join(self.host_build, "apps/tavik-sim/Tavik-Sim"), "--anchors", str(anchors),
                        "--tcp-port", "0", "--udp-port", "-1", *args], f"sim{self.n}")
        p.port = int(re.search(r"tcp port (\d+)", p.wait_for("udp port ")).group(1))
        return p

    def gateway(self, lines, server="", more=""):
        """`lines`: list of (bridge port, anchors); every anchor scans. `server`:
        further lines of the server section, indented; `more`: further
        top-level text of the configuration file."""
        self.n += 1
        http, grpc, scan, err = free_ports(4)
        d = os.path.join(self.dir, f"gw{self.n}")
        os.mkdir(d)
        text = (f"server:\n  verbose: false\n  httpport: {http}\n  grpcport: {grpc}\n  scanport: {scan}\n"
                f"  errorport: {err}\n{server}Lines:\n")
        for i, (port, anchors) in enumerate(lines, 1):
            text += (f"  line{i}:\n    enabled: true\n    url: 127.0.0.1:{port}\n    anchors: {anchors}\n"
                     f"    scan: true\n")
        text += more
        with open(os.path.join(d, "Tavik-Server.yaml"), "w") as f:
            f.write(text)
        p = self.start([*self.wrap, *self.emulator, os.path.join(self.build, "apps/tavik-server/Tavik-Server")],
                       f"gw{self.n}", env={"TAVIK_CONFIG_PAUSE_MS": "0"}, cwd=d)
        p.program = "Tavik-Server"
        p.http, p.scan = http, scan
        # "Config Lines" opens bring-up; this line closes it, every line set up or given up on.
        p.wait_for("\nLines brought up\n", timeout=120)
        end = time.monotonic() + 60
        while time.monotonic() < end:
            try:
                socket.create_connection(("127.0.0.1", http), timeout=0.5).close()
                break
            except OSError:
                time.sleep(0.05)
        return p

    def stop(self):
        for p in reversed(self.procs):
            p.stop()
        self.procs = []


class Client:
    """Reads the scan port into memory; parsing waits until the window ends."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.chunks = []  # (receive time in microseconds, bytes)
        self.rest = b""  # a part line the last take left over
        self.stopped = threading.Event()
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        while not self.stopped.is_set():
            try:
                b = self.sock.recv(1 << 20)
            except OSError:
                break
            if not b:
                break
            self.chunks.append((time.time_ns() // 1000, b))

    def take(self):
        """Chunks received so far, cut after their last whole line: the part
        line left over opens the next take, so no take starts mid-record."""
        n = len(self.chunks)
        got, self.chunks[:n] = self.chunks[:n], []
        if self.rest and got:
            got[0] = (got[0][0], self.rest + got[0][1])
            self.rest = b""
        if got:
            t, b = got[-1]
            cut = b.rfind(b"\n") + 1
            got[-1], self.rest = (t, b[:cut]), b[cut:]
        return got

    def close(self):
        self.stopped.set()
        self.sock.close()


def records(chunks):
    """(receive µs, anchor text, sequence, send µs) of every whole record."""
    tail = b""
    for t, b in chunks:
        data = tail + b
        lines = data.split(b"\n")
        tail = lines.pop()
        for l in lines:
            f = l.split(b",", 6)
            m = bytes.fromhex(f[5].decode())
            seq, lo, hi = struct.unpack_from("<III", m, 3)
            yield t, f[1], seq, (hi << 32) | lo


def check(recs):
    """Lost and reordered records per anchor, judged by their sequence numbers."""
    last = {}
    lost = reordered = 0
    for _, anchor, seq, _ in recs:
        if anchor in last:
            d = seq - last[anchor]
            if d <= 0:
                reordered += 1
                continue
            lost += d - 1
        last[anchor] = seq
    return lost, reordered


def throughput(b, anchors, seconds, rate):
    # Rate 0: as fast as the gateway reads the bridge.
    flood = ["--flood"] if rate <= 0 else ["--flood-rate", str(rate / anchors)]
    sim = b.sim(anchors, *flood, "--flood-per-event", "8")
    gw = b.gateway([(sim.port, anchors)])
    c = Client(gw.scan)
    time.sleep(1.0)  # warm up
    c.take()
    cpu0, t0 = gw.cpu(), time.monotonic()
    time.sleep(seconds)
    chunks = c.take()
    cpu1, t1 = gw.cpu(), time.monotonic()
    c.close()
    rss = gw.rss()
    b.stop()
    recs = list(records(chunks))
    lost, reordered = check(recs)
    n = len(recs)
    offered = "as fast as read" if rate <= 0 else f"{rate:,.0f} records/s offered"
    print(f"throughput: 1 line x {anchors} anchors flooding ({offered}), {seconds:.0f} s")
    print(f"  records received     {n / (t1 - t0):12,.0f} /s")
    print(f"  gateway CPU          {(cpu1 - cpu0) / n * 1e6 if n else 0:12.2f} s per million records "
          f"({(cpu1 - cpu0) / (t1 - t0) * 100:.0f}% of one core)")
    print(f"  lost / out of order  {lost} / {reordered}")
    print(f"  resident memory      {rss / 1024:12,.0f} KiB")


def latency(b, rate, seconds):
    anchors = 4
    sim = b.sim(anchors, "--flood-rate", str(rate / anchors), "--flood-per-event", "1")
    gw = b.gateway([(sim.port, anchors)])
    c = Client(gw.scan)
    time.sleep(1.0)
    c.take()
    time.sleep(seconds)
    chunks = c.take()
    c.close()
    b.stop()
    recs = list(records(chunks))
    lost, reordered = check(recs)
    lat = sorted(t - sent for t, _, _, sent in recs)
    if not lat:
        sys.exit("latency: no records")
    med, p99 = lat[len(lat) // 2], lat[min(len(lat) - 1, len(lat) * 99 // 100)]
    print(f"latency: {rate:.0f} records/s over {anchors} anchors, {len(lat)} records")
    print(f"  median {med / 1000:.3f} ms, p99 {p99 / 1000:.3f} ms, max {lat[-1] / 1000:.3f} ms; "
          f"lost / out of order {lost} / {reordered}")


def memory(b, seconds):
    print("memory: every anchor scanning, 50 reports/s each")
    results = {}
    for lines in (1, 4):
        sim = b.sim(20, "--flood-rate", "50")
        gw = b.gateway([(sim.port, 20)] * lines)
        c = Client(gw.scan)
        time.sleep(seconds)
        rss, anon, threads = gw.rss(), gw.rss_anon(), gw.threads()
        guest = gw.guest() if b.emulator else None
        got = len(list(records(c.take())))
        c.close()
        b.stop()
        results[lines] = rss
        n = 20 * lines
        print(f"  {lines} x 20 anchors: {rss / 1024:8,.0f} KiB resident ({rss / 1024 / n:5.1f} KiB per anchor), "
              f"of it private {anon / 1024:6,.0f} KiB ({anon / 1024 / n:5.1f} KiB per anchor); {threads} threads, "
              f"{got} records in {seconds:.0f} s")
        if guest:
            results[lines] = guest
            print(f"    the emulated program alone: {guest[0] / 1024:8,.0f} KiB resident ({guest[0] / 1024 / n:5.1f} KiB "
                  f"per anchor), of it private {guest[1] / 1024:6,.0f} KiB ({guest[1] / 1024 / n:5.1f} KiB per anchor)")
    if b.emulator:
        print(f"  per added anchor, the emulated program alone: resident "
              f"{(results[4][0] - results[1][0]) / 1024 / 60:.1f} KiB, private {(results[4][1] - results[1][1]) / 1024 / 60:.1f} KiB")
    else:
        print(f"  per added anchor: {(results[4] - results[1]) / 1024 / 60:.1f} KiB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("TAVIK_BUILD", "build"))
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--anchors", type=int, default=20)
    ap.add_argument("--rate", type=float, default=2000, help="latency phase: records/s")
    ap.add_argument("--flood-rate", type=float, action="append",
                    help="throughput phase: records/s offered, 0: flat out (repeatable; default 100000 and 0)")
    ap.add_argument("--only", choices=("throughput", "latency", "memory"))
    ap.add_argument("--pin", metavar="CPU", help="run the gateway on this one CPU only (taskset)")
    ap.add_argument("--callgrind", metavar="OUT", help="run the gateway under callgrind, profile written to OUT")
    ap.add_argument("--emulator", metavar="CMD", help="command the gateway of a cross build runs under")
    ap.add_argument("--host-build", metavar="DIR", help="build whose Tavik-Sim runs (default: --build)")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        b = Bench(os.path.abspath(a.build), d)
        if a.emulator:
            b.emulator = shlex.split(a.emulator)
        if a.host_build:
            b.host_build = os.path.abspath(a.host_build)
        if a.callgrind:
            b.wrap = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={os.path.abspath(a.callgrind)}"]
        if a.pin is not None:
            b.wrap = ["taskset", "-c", a.pin, *b.wrap]
            print(f"gateway pinned to CPU {a.pin}")
        try:
            if a.only in (None, "throughput"):
                for rate in a.flood_rate or [100000, 0]:
                    throughput(b, a.anchors, a.seconds, rate)
            if a.only in (None, "latency"):
                latency(b, a.rate, a.seconds)
            if a.only in (None, "memory"):
                memory(b, a.seconds)
        finally:
            b.stop()


if __name__ == "__main__":
    main()
