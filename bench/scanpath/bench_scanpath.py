#!/usr/bin/python3
"""The scan path's cost against its floor. Tavik-Sim generates the stream
(4 lines x 20 anchors by default, numbered reports carrying their send time);
the same stream goes once through scan_floor (one thread: read, COBS, CRC,
report, AD walk, record text, one TCP client) and once through the gateway,
in the same run. A scan-port client counts, checks and times the records.

Prints, for floor and gateway side by side:
  rate R, E per event   records/s received, CPU us per record, ratio to the
                        floor, records lost or out of order (per anchor)
  flat out              the same with the bridges sending as fast as read
  latency               report sent -> record received, p50 and p99, at
                        --latency-rate records/s, one report per event
  memory                private memory (RssAnon) per anchor, all scanning
With --observations, the throughput rows gain "gateway+sse": the gateway
with a GET /scan client reading (and dropping) every record, and
"gateway+sse+obs": the same and a GET /observations client as well. With
--capture, they gain "gateway+capture": the gateway with every anchor's HCI
capture running from start-up, advertising reports included (1 MiB rings).

usage: bench_scanpath.py [--build DIR] [--seconds S] [--lines L] [--anchors N]
                         [--rate R]... [--per-event E]... [--only PHASE] [--pin CPUS]
                         [--observations] [--capture]
"""
import argparse
import json
import os
import re
import socket
import sys
import threading
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gateway"))
from bench_gateway import Bench, Client, check, records  # noqa: E402


class Rig(Bench):
    def floor(self, sims, anchors):
        self.n += 1
        args = [os.path.join(self.build, "bench/floor/scan_floor"), "--port", "0", "--anchors", str(anchors)]
        args += [f"line{i}=127.0.0.1:{s.port}" for i, s in enumerate(sims, 1)]
        p = self.start([*self.wrap, *args], f"floor{self.n}")
        p.scan = int(re.search(r"scan port (\d+)", p.wait_for("scan port ")).group(1))
        return p

    def target(self, which, lines, anchors, *simargs):
        sims = [self.sim(anchors, *simargs) for _ in range(lines)]
        if which == "floor":
            return self.floor(sims, anchors)
        capture = {}
        if "+capture" in which:
            ids = ",".join(f"line{i}-{n}" for i in range(1, lines + 1) for n in range(1, anchors + 1))
            capture = {"TAVIK_CAPTURE": ids, "TAVIK_CAPTURE_ADV": "1"}
        # The measuring client reads in Python and falls behind by more than the
        # stream's default backlog (4 MiB) at some 50 MB/s; the floor, writing
        # with blocking writes, simply waits for it. A backlog the client cannot
        # outgrow keeps the gateway from dropping it.
        os.environ["TAVIK_STREAM_BACKLOG_BYTES"] = str(1 << 30)
        os.environ.update(capture)
        try:
            return self.gateway([(s.port, anchors) for s in sims])
        finally:
            del os.environ["TAVIK_STREAM_BACKLOG_BYTES"]
            for k in capture:
                del os.environ[k]


class Drain:
    """An event stream client (GET `path`) that reads and drops what comes."""

    def __init__(self, port, path):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        self.bytes = 0
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        try:
            while True:
                d = self.sock.recv(1 << 20)
                if not d:
                    return
                self.bytes += len(d)
        except OSError:
            pass

    def close(self):
        self.sock.close()


def window(b, which, lines, anchors, seconds, simargs):
    p = b.target("floor" if which == "floor" else "gateway+capture" if "+capture" in which else "gateway",
                 lines, anchors, *simargs)
    drains = [Drain(p.http, path) for key, path in (("+sse", "/scan"), ("+obs", "/observations")) if key in which]
    c = Client(p.scan)
    time.sleep(1.5)  # warm up: every anchor scanning
    c.take()
    cpu0, t0 = p.cpu(), time.monotonic()
    time.sleep(seconds)
    chunks = c.take()
    cpu1, t1 = p.cpu(), time.monotonic()
    c.close()
    for d in drains:
        d.close()
    captured = captured_packets(p.http) if "+capture" in which else None
    anon, threads = p.rss_anon(), p.threads()
    b.stop()
    recs = list(records(chunks))
    lost, reordered = check(recs)
    return {"n": len(recs), "rate": len(recs) / (t1 - t0), "cpu": (cpu1 - cpu0) / max(1, len(recs)) * 1e6,
            "lost": lost, "reordered": reordered, "recs": recs, "anon": anon,
            "threads": threads, "captured": captured}


def captured_packets(http):
    """Packets the running captures took, from /status: proof that they ran."""
    with urllib.request.urlopen(f"http://127.0.0.1:{http}/status", timeout=30) as r:
        st = json.load(r)
    return sum((a["capture"] or {}).get("packets", 0) for l in st["lines"] for a in l["anchors"])


def throughput(b, a, rate, per_event):
    simargs = ["--flood"] if rate <= 0 else ["--flood-rate", str(rate / (a.lines * a.anchors))]
    simargs += ["--flood-per-event", str(per_event)]
    what = "flat out" if rate <= 0 else f"{rate:,.0f} records/s offered"
    print(f"{what}, {per_event} per event, {a.lines} lines x {a.anchors} anchors, {a.seconds:.0f} s")
    res = {}
    for which in ("floor", "gateway") + (("gateway+sse", "gateway+sse+obs") if a.observations else ()) + \
            (("gateway+capture",) if a.capture else ()):
        r = res[which] = window(b, which, a.lines, a.anchors, a.seconds, simargs)
        ratio = f"{r['cpu'] / res['floor']['cpu']:6.1f}x" if which != "floor" and res["floor"]["cpu"] else ""
        total = r["n"] + r["lost"]
        print(f"  {which:15s} {r['rate']:10,.0f} records/s  {r['cpu']:7.2f} us CPU per record {ratio:>7s}  "
              f"lost {r['lost']} ({r['lost'] / max(1, total) * 100:.2f}%), out of order {r['reordered']}"
              + (f", {r['captured']:,} packets captured" if r["captured"] is not None else ""))


def latency(b, a):
    simargs = ["--flood-rate", str(a.latency_rate / (a.lines * a.anchors)), "--flood-per-event", "1"]
    print(f"latency: {a.latency_rate:,.0f} records/s, 1 per event, {a.lines} lines x {a.anchors} anchors")
    for which in ("floor", "gateway"):
        r = window(b, which, a.lines, a.anchors, a.seconds, simargs)
        lat = sorted(t - sent for t, _, _, sent in r["recs"])
        if not lat:
            print(f"  {which:8s} no records")
            continue
        med, p99 = lat[len(lat) // 2], lat[min(len(lat) - 1, len(lat) * 99 // 100)]
        print(f"  {which:8s} p50 {med / 1000:7.3f} ms  p99 {p99 / 1000:7.3f} ms  max {lat[-1] / 1000:7.3f} ms  "
              f"({len(lat)} records, lost {r['lost']})")


def memory(b, a):
    print(f"memory: every anchor scanning, 50 reports/s each")
    for which in ("floor", "gateway"):
        anon, threads = {}, 0
        for lines in (1, a.lines):
            r = window(b, which, lines, a.anchors, 2, ["--flood-rate", "50"])
            anon[lines], threads = r["anon"], r["threads"]
        n = a.lines * a.anchors
        slope = (anon[a.lines] - anon[1]) / max(1, (a.lines - 1) * a.anchors)
        print(f"  {which:8s} private {anon[a.lines] / 1024:8,.0f} KiB with {n} anchors "
              f"({anon[a.lines] / 1024 / n:6.1f} KiB per anchor), {slope / 1024:6.1f} KiB per added anchor, "
              f"{threads} threads")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("TAVIK_BUILD", "build"))
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--lines", type=int, default=4)
    ap.add_argument("--anchors", type=int, default=20)
    ap.add_argument("--rate", type=float, action="append",
                    help="records/s offered, 0: flat out (repeatable; default 100000, 400000 and 0)")
    ap.add_argument("--per-event", type=int, action="append", help="reports per event (default 1 and 8)")
    ap.add_argument("--latency-rate", type=float, default=20000)
    ap.add_argument("--only", choices=("throughput", "latency", "memory"))
    ap.add_argument("--observations", action="store_true", help="also the gateway with a GET /observations client")
    ap.add_argument("--capture", action="store_true", help="also the gateway capturing every anchor's HCI packets")
    ap.add_argument("--pin", metavar="CPUS", help="run floor and gateway on these CPUs only (taskset)")
    a = ap.parse_args()
    print(f"load before: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
    with tempfile.TemporaryDirectory() as d:
        b = Rig(os.path.abspath(a.build), d)
        if a.pin is not None:
            b.wrap = ["taskset", "-c", a.pin]
        try:
            if a.only in (None, "throughput"):
                for rate in a.rate or [100000, 400000, 0]:
                    for pe in a.per_event or [1, 8]:
                        throughput(b, a, rate, pe)
            if a.only in (None, "latency"):
                latency(b, a)
            if a.only in (None, "memory"):
                memory(b, a)
        finally:
            b.stop()
    print(f"load after: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")


if __name__ == "__main__":
    main()
