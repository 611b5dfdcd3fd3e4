#!/usr/bin/python3
"""The gateway's CPU per record with observations on and off, when every
advertisement is heard by every anchor: Tavik-Sim with NODES nodes, each
advertising every INTERVAL ms, heard by ANCHORS anchors of one line (by
default 1,000 x 20/s x 5 = 100,000 records/s). Rows: the scan-port client
only; with a GET /observations client; with a GET /scan client; with both
(each stream read and dropped); and the GET /scan row again with decoding
switched off (TAVIK_NO_DECODE=1), the gateway as it was before decoding and
observations: "+ both" against it is what they cost. Prints records/s,
observations/s and CPU per record.

usage: bench_observe.py [--build DIR] [--seconds S] [--nodes N] [--anchors A] [--interval MS] [--pin CPUS]
                        [--only ROWS] [--perf OUT] [--sensors] [--repeat N]
  --only ROWS  those rows alone (prefixes of their names, joined by |: "scan port|+ both")
  --repeat N   the rows N times over, then each row's median and the medians of the rounds' ratios
  --perf OUT   perf record -g of the gateway during each row's measurement, to OUT.N
  --sensors    every node sends sensor data that the gateway decodes (BTHome, 7b 01)
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gateway"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scanpath"))
from bench_gateway import Bench, Client  # noqa: E402
from bench_scanpath import Drain  # noqa: E402


# --sensors: every other node a BTHome sensor, the rest this system's own 7b 01 sensors.
BTHOME = "service_data: [{uuid: fcd2, data: '40003f015e02820803ac170c830b'}]"
QUIB = "manufacturer: '7b01015500000000000000006f7574736964650000000000a441'"


def scenario(path, a):
    lines = [f"anchors: {a.anchors}", "nodes:"]
    for i in range(a.nodes):
        # A 7b 01 frame fills the advertisement: it carries its own name.
        more = f"name: N{i}, services16: [180f]" + (f", {BTHOME}" if a.sensors else "")
        if a.sensors and i % 2 == 0:
            more = QUIB
        lines.append(f"  - {{address: d0:07:00:00:{i >> 8:02x}:{i & 255:02x}, interval_ms: {a.interval}, "
                     f"rssi: -60, {more}}}")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def metric(port, name):
    import http.client
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("GET", "/metrics")
    body = c.getresponse().read().decode()
    c.close()
    for line in body.split("\n"):
        if line.startswith(name + " "):
            return float(line.split()[1])
    return 0.0


def run(b, a, path, streams, env=None, perf=None):
    b.n += 1
    s = b.start([os.path.join(b.host_build, "apps/tavik-sim/Tavik-Sim"), "--scenario", path, "--tcp-port", "0",
                 "--udp-port", "-1"], f"sim{b.n}")
    import re
    s.port = int(re.search(r"tcp port (\d+)", s.wait_for("udp port ")).group(1))
    saved = dict(os.environ)
    os.environ.update(env or {})
    try:
        g = b.gateway([(s.port, a.anchors)])
    finally:
        os.environ.clear()
        os.environ.update(saved)
    # The scan port may open a moment after the HTTP port.
    end = time.monotonic() + 30
    while True:
        try:
            c = Client(g.scan)
            break
        except OSError:
            if time.monotonic() > end:
                raise
            time.sleep(0.1)
    drains = [Drain(g.http, p) for p in streams]
    time.sleep(2)
    c.take()
    o0 = metric(g.http, "tavik_observations_total")
    rec = None
    if perf:
        import subprocess
        rec = subprocess.Popen(["perf", "record", "-g", "-q", "-o", perf, "-p", str(g.p.pid), "--",
                                "sleep", str(a.seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    cpu0, t0 = g.cpu(), time.monotonic()
    n = 0
    end = t0 + a.seconds
    while time.monotonic() < end:
        time.sleep(0.2)
        n += sum(ch.count(b"\n") for _, ch in c.take())
    n += sum(ch.count(b"\n") for _, ch in c.take())
    cpu1, t1 = g.cpu(), time.monotonic()
    o1 = metric(g.http, "tavik_observations_total")
    if rec:
        rec.wait(timeout=60)
    c.close()
    for d in drains:
        d.close()
    b.stop()
    return n / (t1 - t0), (o1 - o0) / (t1 - t0), (cpu1 - cpu0) / max(1, n) * 1e6


def rounds(a, b, path, wanted, got):
    for n in range(a.repeat):
        base = None
        for k, (what, streams, env) in enumerate(wanted):
            rate, obs, cpu = run(b, a, path, streams, env, a.perf and f"{a.perf}.{n}.{k}")
            base = base or cpu
            got.setdefault(what, []).append(cpu)
            print(f"  {what:24s} {rate:10,.0f} records/s {obs:9,.0f} observations/s {cpu:6.2f} us CPU per record "
                  f"({cpu / base:4.2f}x)", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("TAVIK_BUILD", "build"))
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--nodes", type=int, default=1000)
    ap.add_argument("--anchors", type=int, default=5)
    ap.add_argument("--interval", type=int, default=50)
    ap.add_argument("--pin", metavar="CPUS")
    ap.add_argument("--only", metavar="ROW")
    ap.add_argument("--perf", metavar="OUT")
    ap.add_argument("--sensors", action="store_true")
    ap.add_argument("--repeat", type=int, default=1)
    a = ap.parse_args()
    print(f"load before: {os.getloadavg()[0]:.2f}")
    with tempfile.TemporaryDirectory() as d:
        b = Bench(os.path.abspath(a.build), d)
        if a.pin:
            b.wrap = ["taskset", "-c", a.pin]
        path = os.path.join(d, "nodes.yaml")
        scenario(path, a)
        print(f"{a.nodes} {'sensor ' if a.sensors else ''}nodes every {a.interval} ms, heard by {a.anchors} anchors, "
              f"{a.seconds:.0f} s")
        off = {"TAVIK_NO_DECODE": "1"}
        rows = (("scan port", [], None), ("+ GET /observations", ["/observations"], None),
                ("+ GET /scan", ["/scan"], None), ("+ both", ["/scan", "/observations"], None),
                ("+ GET /scan, no decode", ["/scan"], off))
        wanted = [r for r in rows if not a.only or any(r[0].startswith(o) for o in a.only.split("|"))]
        got = {}  # row -> CPU per record of each round
        try:
            rounds(a, b, path, wanted, got)
        finally:
            b.stop()  # a failed row leaves no gateway or simulator running
        if a.repeat > 1:
            # A round's rows ran minutes apart at most: their ratio is steadier than each figure on a busy machine.
            print(f"medians of {a.repeat} rounds:")
            for what, v in got.items():
                print(f"  {what:24s} {statistics.median(v):6.2f} us CPU per record")
            for num, den in (("+ both", "scan port"), ("+ both", "+ GET /scan, no decode")):
                if num in got and den in got:
                    r = [x / y for x, y in zip(got[num], got[den])]
                    print(f"  {num} / {den}: {statistics.median(r):.2f} (rounds: {' '.join(f'{x:.2f}' for x in r)})")
    print(f"load after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
