#!/usr/bin/python3
"""GET /Nodes of a big node table. Four simulated bridges' populations
(--per-bridge nodes each) fill the table; then, while they go on being
heard, one client reads GET /Nodes, then GET /Nodes?pretty, as fast as it
can. A scan-port client counts the records meanwhile. Prints per request:

  time to read the answer, its size
  gateway resident memory before, at the peak while it was read, 3 s after
  scan records/s at the scan client while the answer was read, and before

usage: nodes_bench.py [--build DIR] [--per-bridge N]
"""
import argparse
import os
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gateway"))
import bench_gateway as bg  # noqa: E402 (processes, ports)


def fetch(port, path):
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    n, macs, tail = 0, 0, b""
    while chunk := s.recv(1 << 20):
        n += len(chunk)
        macs += (tail + chunk).count(b'"MAC"')
        tail = chunk[-8:]
    s.close()
    return n, macs


class Counter:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.lines = 0
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        while True:
            try:
                b = self.sock.recv(1 << 20)
            except OSError:
                return
            if not b:
                return
            self.lines += b.count(b"\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("TAVIK_BUILD", "build"))
    ap.add_argument("--per-bridge", type=int, default=50000)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        b = bg.Bench(os.path.abspath(a.build), d)
        try:
            sims = []
            for seed in range(1, 5):
                path = os.path.join(d, f"pop{seed}.yaml")
                with open(path, "w") as f:
                    f.write(f"anchors: 1\npopulation: {{count: {a.per_bridge}, seed: {seed}}}\n")
                sims.append(b.sim(1, "--scenario", path))
            gw = b.gateway([(s.port, 1) for s in sims])
            want = 4 * a.per_bridge
            end = time.monotonic() + 120
            while (got := fetch(gw.http, "/Nodes")[1]) < want and time.monotonic() < end:
                time.sleep(1)
            print(f"{got:,} nodes in the table")
            scan = Counter(gw.scan)
            for path in ("/Nodes", "/Nodes?pretty", "/Nodes"):
                time.sleep(3)
                l0, t0 = scan.lines, time.monotonic()
                time.sleep(2)
                before_rate = (scan.lines - l0) / (time.monotonic() - t0)
                base = gw.rss()
                peak = [base]
                stop = threading.Event()

                def sample():
                    while not stop.is_set():
                        peak[0] = max(peak[0], gw.rss())
                        time.sleep(0.01)
                th = threading.Thread(target=sample)
                th.start()
                l1, t1 = scan.lines, time.monotonic()
                size, _ = fetch(gw.http, path)
                t2 = time.monotonic()
                during = (scan.lines - l1) / (t2 - t1)
                stop.set()
                th.join()
                time.sleep(3)
                after = gw.rss()
                print(f"GET {path}: {size / 1e6:8.1f} MB in {t2 - t1:6.2f} s; resident before {base / 2**20:7.1f} MiB, "
                      f"peak {peak[0] / 2**20:7.1f} MiB, 3 s after {after / 2**20:7.1f} MiB; scan records/s "
                      f"{before_rate:8,.0f} before, {during:8,.0f} while read")
        finally:
            b.stop()


if __name__ == "__main__":
    main()
