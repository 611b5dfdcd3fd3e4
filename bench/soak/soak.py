#!/usr/bin/python3
"""Soak run: the gateway against simulated bridges for a fixed time while
faults are injected at random, then a check that it healed and leaked nothing.

Faults, one every 0.5 to 2.5 s: a bridge drops its gateway connection; a
bridge drops it and refuses new ones for a while; an anchor goes silent
(until it is reset); an anchor stops answering commands for a while; a scan
client connects and never reads (closed again later).

Afterwards (faults off, stalled clients closed) it waits until every line is
connected and every anchor delivers records again, and until the gateway's
threads and descriptors are back at their figures from before the faults
and its memory is near them. Prints the duration, faults by kind, records,
reconnects and recoveries (from the gateway's /metrics and its output),
memory, threads and descriptors before and after; exits with 1 when a check
failed.

usage: soak.py [--build DIR] [--seconds S] [--seed N] [--keep DIR]
The build directory defaults to $TAVIK_BUILD or ./build.
"""
import argparse
import collections
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

LINES = {  # name: (anchors, udp)
    "line1": (4, False),
    "line2": (4, False),
    "line3": (3, True),
}
FLOOD_RATE = 50  # reports per second per anchor
SETTINGS = {
    "TAVIK_CONFIG_PAUSE_MS": "50",
    "TAVIK_ANCHOR_SETUP_TIMEOUT_MS": "5000",
    "TAVIK_HCI_REPLY_TIMEOUT_MS": "300",
    "TAVIK_RETRY_MIN_MS": "200",
    "TAVIK_RETRY_MAX_MS": "3000",
    "TAVIK_HEALTH_PERIOD_MS": "250",
    "TAVIK_ANCHOR_SILENCE_MS": "3000",
    "TAVIK_ANCHOR_PROBE_MS": "1000",
}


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
        self.path = os.path.join(cwd, name + ".stdout")
        self.out = open(self.path, "wb")
        self.err = open(os.path.join(cwd, name + ".stderr"), "wb")
        self.p = subprocess.Popen(args, cwd=cwd, stdout=self.out, stderr=self.err, stdin=subprocess.DEVNULL,
                                  env={**os.environ, **(env or {})})

    def text(self):
        with open(self.path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, pattern, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = re.search(pattern, self.text())
            if m:
                return m
            if self.p.poll() is not None:
                break
            time.sleep(0.05)
        sys.exit(f"no {pattern!r} from {self.path}")

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


class Sim:
    def __init__(self, build, cwd, name, anchors, udp):
        sc = os.path.join(cwd, name + ".yaml")
        with open(sc, "w") as f:
            f.write(f"anchors: {anchors}\n")
        ports = ["--tcp-port", "-1", "--udp-port", "0"] if udp else ["--tcp-port", "0", "--udp-port", "-1"]
        self.proc = Proc([os.path.join(build, "apps/tavik-sim/Tavik-Sim"), "--scenario", sc, *ports,
                          "--control-port", "0", "--flood-rate", str(FLOOD_RATE)], cwd, name)
        m = self.proc.wait_for(r"tcp port (-?\d+), udp port (-?\d+)")
        self.port = int(m.group(2 if udp else 1))
        self.control = int(self.proc.wait_for(r"control port (\d+)").group(1))
        self.anchors = anchors

    def send(self, command):
        with socket.create_connection(("127.0.0.1", self.control), timeout=10) as s:
            s.sendall(command.encode() + b"\n")
            f = s.makefile("rb")
            answer = f.readline().decode().strip()
        if not answer.startswith("ok"):
            sys.exit(f"simulator refused {command!r}: {answer}")
        return answer


class Reader:
    """A scan-port client that reads everything and counts records per anchor."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.count = 0
        self.last = {}  # anchor -> monotonic time of its last record
        self.lock = threading.Lock()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        buf = b""
        while True:
            try:
                d = self.sock.recv(1 << 16)
            except OSError:
                return
            if not d:
                return
            buf += d
            lines = buf.split(b"\n")
            buf = lines.pop()
            now = time.monotonic()
            with self.lock:
                self.count += len(lines)
                for l in lines:
                    parts = l.split(b",", 2)
                    if len(parts) > 1:
                        self.last[parts[1].decode()] = now

    def fresh(self, since):
        with self.lock:
            return {a for a, t in self.last.items() if t >= since}


def figures(pid):
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return {"rss_kb": rss, "threads": threads, "fds": len(os.listdir(f"/proc/{pid}/fd"))}


def metrics(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as r:
        text = r.read().decode()
    out = collections.Counter()
    for line in text.splitlines():
        if line.startswith("#") or not line.strip():
            continue
        name, value = line.rsplit(" ", 1)
        out[name.split("{")[0]] += float(value)
    return out


def wait_until(what, cond, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.2)
    print(f"FAILED: {what} within {timeout} s")
    return False


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.environ.get("TAVIK_BUILD", "build"))
    ap.add_argument("--seconds", type=float, default=300)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--keep", help="directory for the programs' output (default: a temporary one)")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    rnd = random.Random(a.seed)
    work = a.keep or tempfile.mkdtemp(prefix="tavik-soak-")
    os.makedirs(work, exist_ok=True)

    sims = {name: Sim(build, work, name, n, udp) for name, (n, udp) in LINES.items()}
    http, grpc, scan, err = free_ports(4)
    cfg = (f"server:\n  verbose: false\n  httpport: {http}\n  grpcport: {grpc}\n  scanport: {scan}\n"
           f"  errorport: {err}\nLines:\n")
    for name, (n, udp) in LINES.items():
        cfg += (f"  {name}:\n    url: 127.0.0.1:{sims[name].port}\n    anchors: {n}\n    enabled: true\n"
                f"    scan: true\n    udp: {'true' if udp else 'false'}\n")
    with open(os.path.join(work, "Tavik-Server.yaml"), "w") as f:
        f.write(cfg)
    gw = Proc([os.path.join(build, "apps/tavik-server/Tavik-Server")], work, "gateway", env=SETTINGS)
    procs = [gw] + [s.proc for s in sims.values()]
    ok = True
    try:
        gw.wait_for(rf"\nScan server listen to port {scan}")
        time.sleep(0.2)
        reader = Reader(scan)
        errs = Reader(err)
        anchors = {f"{name}-{k:02d}" for name, (n, _) in LINES.items() for k in range(1, n + 1)}
        if not wait_until("every anchor scans at start", lambda: reader.fresh(time.monotonic() - 2) >= anchors, 120):
            sys.exit(1)
        time.sleep(2)  # the delivery worker and stream threads are up
        before = figures(gw.p.pid)
        m0 = metrics(http)

        faults = collections.Counter()
        stalled = []  # (socket, close at)
        t0 = time.monotonic()
        records0 = reader.count
        while time.monotonic() - t0 < a.seconds:
            time.sleep(rnd.uniform(0.5, 2.5))
            now = time.monotonic()
            for s, until in list(stalled):
                if now >= until:
                    s.close()
                    stalled.remove((s, until))
            line = rnd.choice(list(sims))
            sim = sims[line]
            kind = rnd.choice(["drop", "refuse", "silence", "deaf", "stall"])
            if kind == "drop":
                sim.send("drop")
            elif kind == "refuse":
                sim.send(f"refuse {rnd.randint(1000, 6000)}")
                sim.send("drop")
            elif kind == "silence":
                sim.send(f"silence {rnd.randint(1, sim.anchors)}")
            elif kind == "deaf":
                sim.send(f"deaf {rnd.randint(1, sim.anchors)} {rnd.randint(500, 4000)}")
            else:
                s = socket.create_connection(("127.0.0.1", scan))
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                stalled.append((s, now + rnd.uniform(2, 20)))
            faults[kind] += 1
        took = time.monotonic() - t0
        records = reader.count - records0

        # Faults off: what is left of them clears, stalled clients go.
        for s, _ in stalled:
            s.close()
        for sim in sims.values():
            sim.send("refuse 0")
            for k in range(1, sim.anchors + 1):
                sim.send(f"silence {k} off")
                sim.send(f"deaf {k} 0")
        mark = time.monotonic()
        ok &= wait_until("every anchor scans again", lambda: reader.fresh(mark) >= anchors, 120)
        m1 = metrics(http)
        connected = m1["tavik_line_connected"]
        if connected != len(LINES):
            print(f"FAILED: {connected:.0f} of {len(LINES)} lines connected")
            ok = False

        base = before
        ok &= wait_until("threads and descriptors back at their figures, memory near it",
                         lambda: (lambda f: f["threads"] <= base["threads"] and f["fds"] <= base["fds"] and
                                  f["rss_kb"] <= base["rss_kb"] + 16 * 1024)(figures(gw.p.pid)), 60)
        after = figures(gw.p.pid)
        out = gw.text()
        print(f"soak: {took:.0f} s, seed {a.seed}, {len(LINES)} lines, {len(anchors)} anchors, "
              f"{FLOOD_RATE} reports/s per anchor offered")
        print("faults injected: " + ", ".join(f"{k} {v}" for k, v in sorted(faults.items())) +
              f" (total {sum(faults.values())})")
        print(f"records received: {records} during the faults, {reader.count} in all; "
              f"error-stream lines: {errs.count}")
        print(f"line losses: {m1['tavik_line_losses_total'] - m0['tavik_line_losses_total']:.0f}, "
              f"reconnects: {m1['tavik_line_reconnects_total'] - m0['tavik_line_reconnects_total']:.0f} "
              f"(\"is back\" printed {out.count('is back')} times)")
        print(f"anchor recoveries: {m1['tavik_anchor_recoveries_total'] - m0['tavik_anchor_recoveries_total']:.0f} "
              f"(recovered {out.count('anchor recovered')}, failed {out.count('anchor recovery failed')})")
        print(f"memory (RSS): {before['rss_kb']} kB before, {after['rss_kb']} kB after")
        print(f"threads: {before['threads']} before, {after['threads']} after; "
              f"descriptors: {before['fds']} before, {after['fds']} after")
        if gw.p.poll() is not None:
            print(f"FAILED: the gateway ended with status {gw.p.returncode}")
            ok = False
        print("result: " + ("healed, nothing leaked" if ok else "FAILED") + f" (output in {work})")
    finally:
        for p in procs:
            p.stop()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
