#!/usr/bin/python3
"""Report-to-record latency through a real Tavik-Server, with and without
Tavik-Bridge in between. Scripted controllers (one process) answer the
gateway's bring-up like a controller with no faults, and once every anchor
scans they send reports at an even pace, each carrying its sequence number
and send time (CLOCK_MONOTONIC, the same clock in every process). A scan-port
client (another process) stamps every read as it returns and matches the
records to the reports after the run.

  with the bridge   controllers on Unix-domain sockets (H4) -> Tavik-Bridge -> gateway
  without           the controllers' process speaks the line itself -> gateway (the floor)

Prints p50/p99/max of send -> record read, per mode, and the difference.

usage: bench_gateway.py [--build DIR] [--seconds S] [--rate R] [--anchors N]
                        [--gateway-cpus A,B] [--bridge-cpu C] [--bench-cpus A,B]
"""
import argparse
import multiprocessing as mp
import os
import selectors
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from ryxwire import cobs_decode, frame, unframe  # noqa: E402

REPORT = struct.Struct("<BBBBBBB6sBBBHIQb")
REPORT_LEN = REPORT.size


def report(anchor, seq, t_ns):
    addr = bytes([anchor, 0, 0, 1, 0xAA, 0])
    return REPORT.pack(0x04, 0x3E, REPORT_LEN - 3, 0x02, 1, 0, 0, addr, 16, 15, 0xFF, 0xFFFF, seq, t_ns, -59)


def pin(cpus):
    if cpus:
        os.sched_setaffinity(0, cpus)


def reply(anchor, op, params):
    """The Command Complete a plain controller sends."""
    ret = {
        0x1005: struct.pack("<BHBHH", 0, 251, 0, 8, 0),                 # Read Buffer Size
        0x1009: bytes([0, 0, 0xAA, 0, 2, 0, anchor]),                    # Read BD_ADDR, LSB first
        0x2002: struct.pack("<BHB", 0, 251, 8),                          # LE Read Buffer Size
        0x2007: bytes([0, 0]),                                           # LE Read Advertising Channel Tx Power
    }.get(op, b"\x00")
    return bytes([0x04, 0x0E, 3 + len(ret), 1, op & 0xFF, op >> 8]) + ret


# --- controllers --------------------------------------------------------------------------

class Anchors:
    """The controllers' side: `send(n, packet)` to anchor n's gateway side."""

    def __init__(self, n):
        self.n = n
        self.scanning = [False] * (n + 1)
        self.all_scan = threading.Event()
        self.lock = threading.Lock()

    def command(self, n, pkt):
        if len(pkt) < 4 or pkt[0] != 0x01:
            return
        op = pkt[1] | pkt[2] << 8
        params = pkt[4:]
        self.send(n, reply(n, op, params))
        if op == 0x200C and params[:1] == b"\x01":
            self.scanning[n] = True
            if all(self.scanning[1:]):
                self.all_scan.set()


class UnixAnchors(Anchors):
    def __init__(self, paths):
        super().__init__(len(paths))
        self.lsocks = []
        for p in paths:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(p)
            s.listen(1)
            self.lsocks.append(s)
        self.socks = [None] * (self.n + 1)

    def accept(self):
        for i, s in enumerate(self.lsocks, 1):
            s.settimeout(30)
            self.socks[i], _ = s.accept()
        threading.Thread(target=self.read, daemon=True).start()

    def send(self, n, pkt):
        self.socks[n].sendall(pkt)

    def read(self):
        sel = selectors.DefaultSelector()
        bufs = {}
        for i in range(1, self.n + 1):
            sel.register(self.socks[i], selectors.EVENT_READ, i)
            bufs[i] = b""
        while True:
            for key, _ in sel.select():
                i = key.data
                b = key.fileobj.recv(65536)
                if not b:
                    return
                bufs[i] += b
                while True:
                    buf = bufs[i]
                    if len(buf) >= 4 and buf[0] == 0x01 and len(buf) >= 4 + buf[3]:
                        k = 4 + buf[3]
                    elif len(buf) >= 5 and buf[0] == 0x02 and len(buf) >= 5 + (buf[3] | buf[4] << 8):
                        k = 5 + (buf[3] | buf[4] << 8)
                    else:
                        break
                    pkt, bufs[i] = buf[:k], buf[k:]
                    self.command(i, pkt)


class LineAnchors(Anchors):
    """The controllers behind a line served by this process itself."""

    def __init__(self, n):
        super().__init__(n)
        self.lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(1)
        self.port = self.lsock.getsockname()[1]
        self.sock = None

    def accept(self):
        self.lsock.settimeout(30)
        self.sock, _ = self.lsock.accept()
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i in range(1, self.n + 1):
            self.sock.sendall(frame(5 * i + 1, 0x7F, b"boot"))
        threading.Thread(target=self.read, daemon=True).start()

    def send(self, n, pkt):
        with self.lock:
            self.sock.sendall(frame(5 * n + 1, 0x15, pkt))

    def read(self):
        buf = b""
        while True:
            b = self.sock.recv(65536)
            if not b:
                return
            buf += b
            while b"\x00" in buf:
                block, buf = buf.split(b"\x00", 1)
                f = unframe(cobs_decode(block)) if block else None
                if f and f[1] == 0x15 and (f[0] - 1) % 5 == 0:
                    self.command((f[0] - 1) // 5, f[2])


def controllers(mode, arg, cpus, conn, rate, warm, seconds):
    pin(cpus)
    a = UnixAnchors(arg) if mode == "bridge" else LineAnchors(arg)
    conn.send(getattr(a, "port", None))
    a.accept()
    if not a.all_scan.wait(60):
        conn.send({"error": f"anchors scanning: {sum(a.scanning)} of {a.n}"})
        return
    conn.send("scanning")
    conn.recv()  # go
    n, seq = a.n, [0] * (a.n + 1)
    period = 1e9 / rate
    t_start = time.monotonic_ns()
    end = t_start + int((warm + seconds) * 1e9)
    conn.send(t_start)
    k, mono, sleep = 0, time.monotonic_ns, time.sleep
    while True:
        due = t_start + int(k * period)
        if due >= end:
            break
        now = mono()
        if due > now:
            sleep((due - now) / 1e9)
            continue
        i = k % n + 1
        a.send(i, report(i, seq[i], mono()))
        seq[i] += 1
        k += 1
    conn.send({"sent": k})
    conn.recv()


# --- the scan client ----------------------------------------------------------------------

def scan_client(port, cpus, conn):
    pin(cpus)
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.settimeout(0.2)
    conn.send("connected")
    chunks, mono = [], time.monotonic_ns
    while not conn.poll():
        try:
            b = s.recv(65536)
        except socket.timeout:
            continue
        if not b:
            break
        chunks.append((mono(), b))
    conn.recv()
    s.close()
    conn.send(chunks)


def records(chunks):
    """(read time, anchor, seq, send time) of each of our records."""
    out, rest = [], b""
    for t, b in chunks:
        lines = (rest + b).split(b"\n")
        rest = lines.pop()
        for line in lines:
            f = line.decode("utf-8", "replace").split(",", 11)
            if len(f) != 12:
                continue
            try:
                m = bytes.fromhex(f[5])
            except ValueError:
                continue
            if len(m) == 14 and m[:2] == b"\xff\xff":
                seq, sent = struct.unpack("<IQ", m[2:])
                out.append((t, f[1], seq, sent))
    return out


def pct(xs, p):
    return xs[min(len(xs) - 1, int(len(xs) * p))]


# --- one run ------------------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(mode, args, tmp):
    ccpu, scpu = [int(c) for c in args.bench_cpus.split(",")]
    here, there = mp.Pipe()
    procs = []
    paths = [os.path.join(tmp, f"{mode}-a{i}") for i in range(1, args.anchors + 1)]
    c = mp.Process(target=controllers, args=(mode, paths if mode == "bridge" else args.anchors, [ccpu], there,
                                             args.rate, args.warm, args.seconds))
    c.start()
    line_port = here.recv()
    if mode == "bridge":
        bport = free_port()
        cmd = [os.path.join(args.build, "apps/tavik-bridge/Tavik-Bridge"), "--listen", f"127.0.0.1:{bport}",
               "--cfgpath", tmp]
        for i, p in enumerate(paths, 1):
            cmd += ["--anchor", f"{i}=unix:{p}"]
        procs.append(subprocess.Popen(["taskset", "-c", str(args.bridge_cpu)] + cmd, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        line_port = bport
        time.sleep(0.5)  # the bridge opens its controllers, then listens
    d = os.path.join(tmp, f"gw-{mode}")
    os.mkdir(d)
    http, grpc, scan, err = (free_port() for _ in range(4))
    with open(os.path.join(d, "Tavik-Server.yaml"), "w") as f:
        f.write(f"server:\n  verbose: false\n  httpport: {http}\n  grpcport: {grpc}\n  scanport: {scan}\n"
                f"  errorport: {err}\nLines:\n  line1:\n    enabled: true\n    url: 127.0.0.1:{line_port}\n"
                f"    anchors: {args.anchors}\n    scan: true\n")
    env = dict(os.environ, TAVIK_CONFIG_PAUSE_MS="0")
    procs.append(subprocess.Popen(["taskset", "-c", args.gateway_cpus,
                                   os.path.join(args.build, "apps/tavik-server/Tavik-Server")], cwd=d, env=env,
                                  stdin=subprocess.DEVNULL, stdout=open(os.path.join(d, "out"), "w"),
                                  stderr=subprocess.STDOUT))
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", scan), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise SystemExit("the gateway's scan port never opened: " + open(os.path.join(d, "out")).read()[-2000:])
                time.sleep(0.1)
        sh, st = mp.Pipe()
        s = mp.Process(target=scan_client, args=(scan, [scpu], st))
        s.start()
        sh.recv()
        state = here.recv()
        if state != "scanning":
            raise SystemExit(f"{mode}: {state}")
        here.send("go")
        t_start = here.recv()
        sent = here.recv()["sent"]
        time.sleep(0.5)
        sh.send("stop")
        chunks = sh.recv()
        here.send("done")
        s.join()
        c.join()
    finally:
        for p in procs:
            p.terminate()
            p.wait()
    window = t_start + int(args.warm * 1e9)
    recs = records(chunks)
    if not recs:
        sample = b"".join(b for _, b in chunks[:3])[:600]
        print(f"  {mode}: no records of ours; the scan port sent {sum(len(b) for _, b in chunks)} bytes: {sample!r}")
    lat = sorted((t - sent_at) / 1000 for t, _, _, sent_at in recs if sent_at >= window)
    return sent, len(recs), lat


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("TAVIK_BUILD", "build"))
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--warm", type=float, default=1.5)
    ap.add_argument("--rate", type=float, default=20000, help="reports/s in all")
    ap.add_argument("--anchors", type=int, default=20)
    ap.add_argument("--gateway-cpus", default="9,10,11")
    ap.add_argument("--bridge-cpu", type=int, default=12)
    ap.add_argument("--bench-cpus", default="13,14", help="CPUs of the controllers and of the scan client")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    print(f"{args.anchors} anchors, {args.rate:,.0f} reports/s in all, {args.seconds:g} s windows, gateway on CPUs "
          f"{args.gateway_cpus}, bridge on CPU {args.bridge_cpu}")
    res = {}
    with tempfile.TemporaryDirectory(prefix="bench-gw-") as tmp:
        for mode in ("line", "bridge"):
            sent, got, lat = run(mode, args, tmp)
            if not lat:
                raise SystemExit(f"{mode}: no records in the window ({got} in all of {sent} reports)")
            res[mode] = lat
            label = "no bridge (floor)" if mode == "line" else "through the bridge"
            print(f"  {label:20} report->record p50 {pct(lat, .5):8.0f} us  p99 {pct(lat, .99):8.0f} us  "
                  f"max {lat[-1]:8.0f} us  ({len(lat)} records in the window; {got} of {sent} reports in all)")
    print(f"  bridge adds          p50 {pct(res['bridge'], .5) - pct(res['line'], .5):+8.0f} us  p99 "
          f"{pct(res['bridge'], .99) - pct(res['line'], .99):+8.0f} us  (target: at most +1000 us to p99)")


if __name__ == "__main__":
    main()
