#!/usr/bin/python3
"""REST requests per second of the gateway in open mode, with a full node
table and the scan stream under load. Two simulated bridges feed one
gateway: line1, one anchor hearing a population of 1,000 nodes (so the node
table holds them), and line2, 20 anchors flooding numbered reports at
--flood-rate records/s in all. wrk (kept-alive connections) asks GET /Lines,
then GET /Nodes; meanwhile a scan-port client counts the flood records and
checks their sequence numbers. Prints per phase:

  requests/s, latency median and p99, non-2xx answers   (wrk)
  body size of one answer
  flood records/s at the scan client, lost / out of order, gateway CPU

usage: bench_rest.py [--build DIR] [--seconds S] [--connections N] [--threads N]
                     [--flood-rate R] [--nodes N] [--only lines|nodes] [--https]
--https serves the HTTP port over TLS with a certificate made by openssl for
the run (wrk's connections are kept alive: the handshakes are few).
The build directory defaults to $TAVIK_BUILD or ./build. Needs wrk.
"""
import argparse
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gateway"))
import bench_gateway as bg  # noqa: E402 (processes, ports, scan client)


def flood_records(chunks):
    """(anchor text, sequence) of every whole flood record; other records
    (the population's) are skipped."""
    tail = b""
    for _, b in chunks:
        lines = (tail + b).split(b"\n")
        tail = lines.pop()
        for l in lines:
            f = l.split(b",", 6)
            if len(f) < 6 or not f[5].startswith(b"ffff") or len(f[5]) < 30:
                continue
            m = bytes.fromhex(f[5].decode())
            yield f[1], struct.unpack_from("<I", m, 3)[0]


def check(recs):
    last, lost, reordered, n = {}, 0, 0, 0
    for anchor, seq in recs:
        n += 1
        if anchor in last:
            d = seq - last[anchor]
            if d <= 0:
                reordered += 1
                continue
            lost += d - 1
        last[anchor] = seq
    return n, lost, reordered


SCHEME = "http"
TLS = None  # client context of --https


def make_certificate(d):
    """A self-signed certificate for 127.0.0.1 and its key in d; its client context."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", "key.pem", "-out", "cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], cwd=d, check=True, capture_output=True)
    os.chmod(os.path.join(d, "key.pem"), 0o600)
    ctx = ssl.create_default_context(cafile=os.path.join(d, "cert.pem"))
    ctx.verify_flags &= ~getattr(ssl, "VERIFY_X509_STRICT", 0)
    return ctx


def get(port, path, headers=()):
    req = urllib.request.Request(f"{SCHEME}://127.0.0.1:{port}{path}")
    for h in headers:
        k, v = h.split(": ", 1)
        req.add_header(k, v)
    with urllib.request.urlopen(req, timeout=30, context=TLS) as r:
        return r.read()


def wrk(port, path, seconds, connections, threads, headers=()):
    extra = [x for h in headers for x in ("-H", h)]
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--latency",
                          *extra, f"{SCHEME}://127.0.0.1:{port}{path}"], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)

    def pct(p):
        m = re.search(rf"^\s+{p}%\s+(\S+)", out, re.M)
        return m.group(1) if m else "?"
    return rps, pct(50), pct(99), int(bad.group(1)) if bad else 0, errors.group(1) if errors else "none"


def phase(name, gw, client, seconds, run):
    client.take()
    cpu0, t0 = gw.cpu(), time.monotonic()
    result = run()
    cpu1, t1 = gw.cpu(), time.monotonic()
    n, lost, reordered = check(flood_records(client.take()))
    print(f"{name}")
    if result:
        rps, p50, p99, bad, errors = result
        print(f"  requests             {rps:12,.0f} /s   latency median {p50}, p99 {p99}; "
              f"non-2xx {bad}, socket errors {errors}")
    print(f"  flood records        {n / (t1 - t0):12,.0f} /s   lost / out of order {lost} / {reordered}")
    print(f"  gateway CPU          {(cpu1 - cpu0) / (t1 - t0) * 100:12.0f} % of one core")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("TAVIK_BUILD", "build"))
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--connections", type=int, default=16)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--flood-rate", type=float, default=20000, help="records/s over 20 anchors")
    ap.add_argument("--nodes", type=int, default=1000)
    ap.add_argument("--only", choices=("lines", "nodes"))
    ap.add_argument("--https", action="store_true", help="the HTTP port speaks TLS")
    a = ap.parse_args()
    global SCHEME, TLS
    if not shutil.which("wrk"):
        sys.exit("wrk is not installed (scripts/setup.sh installs it)")
    with tempfile.TemporaryDirectory() as d:
        b = bg.Bench(os.path.abspath(a.build), d)
        try:
            crowd = b.sim(1, "--population", str(a.nodes))
            flood = b.sim(20, "--flood-rate", str(a.flood_rate / 20), "--flood-per-event", "8")
            server = ""
            if a.https:
                TLS, SCHEME = make_certificate(d), "https"
                server = f"  tlscert: {d}/cert.pem\n  tlskey: {d}/key.pem\n"
            gw = b.gateway([(crowd.port, 1), (flood.port, 20)], server)
            end = time.monotonic() + 120
            while len(get(gw.http, "/Nodes").split(b'"MAC"')) - 1 < a.nodes:
                if time.monotonic() > end:
                    sys.exit("the node table did not fill within 120 s")
                time.sleep(0.5)
            count = len(get(gw.http, "/Nodes").split(b'"MAC"')) - 1
            print(f"gateway: {count} nodes in the table, 21 anchors scanning, flood {a.flood_rate:,.0f} records/s; "
                  f"wrk {a.threads} thread(s), {a.connections} connections, {a.seconds} s per phase; {SCHEME}")
            client = bg.Client(gw.scan)
            time.sleep(1.0)
            phase("scan flood alone", gw, client, a.seconds, lambda: time.sleep(a.seconds) or None)
            for path, headers in (("/Lines", ()), ("/Nodes", ()), ("/Nodes", ("Accept-Encoding: gzip",))):
                if a.only and path.lower() != "/" + a.only:
                    continue
                size = len(get(gw.http, path, headers))
                how = ", gzip" if headers else ""
                phase(f"GET {path} ({size:,} bytes{how})", gw, client, a.seconds,
                      lambda: wrk(gw.http, path, a.seconds, a.connections, a.threads, headers))
            client.close()
        finally:
            b.stop()


if __name__ == "__main__":
    main()
