#!/usr/bin/python3
"""GET /scan under stalled clients and under many addresses. Prints:

  stalled   gateway resident memory before, at the peak and 5 s after
            --clients GET /scan clients that never read (each one's socket
            buffer small), while 2 anchors flood --flood-rate records/s;
            the peak per client, and how many the gateway dropped; once
            with clients that take every record, once with clients that
            take one anchor's (a text of their own each)
  interval  distinct MACs one GET /scan?interval=86400000 client received in
            --seconds while two bridges' populations (65,535 nodes each) are
            heard: every address once, unless the gateway forgets new ones

usage: bench_sse.py [--build DIR] [--clients N] [--flood-rate R] [--seconds S] [--only stalled|interval]
The build directory defaults to $TAVIK_BUILD or ./build.
"""
import argparse
import json
import os
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gateway"))
import bench_gateway as bg  # noqa: E402 (processes, ports)


def metric(port, name):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    s.close()
    for line in data.decode(errors="replace").splitlines():
        if line.startswith(name):
            return float(line.rsplit(" ", 1)[1])
    return 0.0


def stalled_client(port, query):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET /scan{query} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    return s


def stalled(b, clients, rate, query):
    sim = b.sim(2, "--flood-rate", str(rate / 2))
    gw = b.gateway([(sim.port, 2)])
    time.sleep(2)
    base = gw.rss()
    socks = [stalled_client(gw.http, query) for _ in range(clients)]
    peak, t0 = base, time.monotonic()
    while time.monotonic() - t0 < 8:
        peak = max(peak, gw.rss())
        time.sleep(0.05)
    dropped = metric(gw.http, 'tavik_stream_clients_dropped_total{stream="http_scan"}')
    for s in socks:
        s.close()
    time.sleep(5)
    after = gw.rss()
    b.stop()
    print(f"stalled: {clients} GET /scan{query} clients that never read, {rate:.0f} records/s")
    print(f"  resident before {base / 2**20:8.1f} MiB, peak {peak / 2**20:8.1f} MiB, 5 s after they closed "
          f"{after / 2**20:8.1f} MiB")
    print(f"  peak per client {(peak - base) / clients / 1024:8.1f} KiB; dropped by the gateway {dropped:.0f}")


def interval(b, seconds):
    sims = []
    for seed in (1, 2):
        path = os.path.join(b.dir, f"pop{seed}.yaml")
        with open(path, "w") as f:
            f.write(f"anchors: 1\npopulation: {{count: 65535, seed: {seed}}}\n")
        sims.append(b.sim(1, "--scenario", path))
    gw = b.gateway([(s.port, 1) for s in sims])
    s = socket.create_connection(("127.0.0.1", gw.http))
    s.sendall(b"GET /scan?interval=86400000 HTTP/1.1\r\nHost: x\r\n\r\n")
    macs, buf, events = set(), b"", 0
    s.settimeout(1)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            data = s.recv(1 << 20)
        except socket.timeout:
            continue
        if not data:
            break
        buf += data
        *blocks, buf = buf.split(b"\n\n")
        for blk in blocks:
            for line in blk.split(b"\n"):
                if line.startswith(b"data: "):
                    events += 1
                    macs.add(json.loads(line[6:])["MAC"])
    s.close()
    b.stop()
    print(f"interval: 2 x 65,535 nodes heard for {seconds:.0f} s, one GET /scan?interval=86400000 client")
    print(f"  distinct MACs received {len(macs):8,}   events {events:8,}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("TAVIK_BUILD", "build"))
    ap.add_argument("--clients", type=int, default=300)
    ap.add_argument("--flood-rate", type=float, default=20000)
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--only", choices=("stalled", "interval"))
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        b = bg.Bench(os.path.abspath(a.build), d)
        try:
            if a.only in (None, "stalled"):
                stalled(b, a.clients, a.flood_rate, "")
                # Each of these takes half the records: their texts are their own.
                stalled(b, a.clients, a.flood_rate, "?anchor=line1-01")
            if a.only in (None, "interval"):
                interval(b, a.seconds)
        finally:
            b.stop()


if __name__ == "__main__":
    main()
