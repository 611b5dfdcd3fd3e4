#!/usr/bin/python3
"""REST requests per second of the gateway in authenticated mode: every
request carries the reader token and passes the request validator (route
lookup, token, parameters) before its route. Two simulated bridges feed one
gateway: line1, one anchor hearing a population of --nodes nodes (so the node
table holds them), and line2, 20 anchors flooding numbered reports at
--flood-rate records/s in all. wrk (kept-alive connections, the token in an
Authorization header) asks GET /Lines, then GET /Nodes; meanwhile a scan-port
client counts the flood records and checks their sequence numbers. With
--open the same runs against a gateway in open mode, for comparison. Prints
per phase:

  requests/s, latency median and p99, non-2xx answers   (wrk)
  flood records/s at the scan client, lost / out of order, gateway CPU

usage: auth_bench.py [--build DIR] [--seconds S] [--connections N] [--threads N]
                     [--flood-rate R] [--nodes N] [--open]
The build directory defaults to $TAVIK_BUILD or ./build. Needs wrk and openssl.
"""
import argparse
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gateway"))
import bench_gateway as bg  # noqa: E402 (processes, ports, scan client)


def gateway(b, lines, jwt):
    """A gateway whose anchors all scan; in authenticated mode with a fresh
    key file, and its reader token as .token."""
    b.n += 1
    http, grpc, scan, err = bg.free_ports(4)
    d = os.path.join(b.dir, f"gw{b.n}")
    os.mkdir(d)
    text = (f"server:\n  verbose: false\n  httpport: {http}\n  grpcport: {grpc}\n  scanport: {scan}\n"
            f"  errorport: {err}\nLines:\n")
    for i, (port, anchors) in enumerate(lines, 1):
        text += f"  line{i}:\n    enabled: true\n    url: 127.0.0.1:{port}\n    anchors: {anchors}\n    scan: true\n"
    with open(os.path.join(d, "Tavik-Server.yaml"), "w") as f:
        f.write(text)
    args = [os.path.join(b.build, "apps/tavik-server/Tavik-Server")]
    if jwt:
        subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
                        os.path.join(d, "ecprivatekey.pem")], check=True, capture_output=True)
        args.append("--server.jwt")
    p = b.start(args, f"gw{b.n}", env={"TAVIK_CONFIG_PAUSE_MS": "0"}, cwd=d)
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
    p.token = None
    if jwt:
        with open(os.path.join(d, f"gw{b.n}.stderr"), encoding="utf-8") as f:
            p.token = re.search(r"Reader token (\S+)", f.read()).group(1)
    return p


def get(gw, path, headers=()):
    req = urllib.request.Request(f"http://127.0.0.1:{gw.http}{path}")
    for h in headers:
        k, v = h.split(": ", 1)
        req.add_header(k, v)
    if gw.token:
        req.add_header("Authorization", "Bearer " + gw.token)
    with urllib.request.urlopen(req, timeout=30) as r:
        return r.read()


def wrk(gw, path, seconds, connections, threads, headers=()):
    cmd = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--latency"]
    for h in headers:
        cmd += ["-H", h]
    if gw.token:
        cmd += ["-H", "Authorization: Bearer " + gw.token]
    out = subprocess.run(cmd + [f"http://127.0.0.1:{gw.http}{path}"], capture_output=True, text=True,
                         check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)

    def pct(p):
        m = re.search(rf"^\s+{p}%\s+(\S+)", out, re.M)
        return m.group(1) if m else "?"
    return rps, pct(50), pct(99), int(bad.group(1)) if bad else 0, errors.group(1) if errors else "none"


def flood_records(chunks):
    """(anchor text, sequence) of every whole flood record; the population's are skipped."""
    tail = b""
    for _, b in chunks:
        lines = (tail + b).split(b"\n")
        tail = lines.pop()
        for l in lines:
            f = l.split(b",", 6)
            if len(f) < 6 or not f[5].startswith(b"ffff") or len(f[5]) < 30:
                continue
            yield f[1], struct.unpack_from("<I", bytes.fromhex(f[5].decode()), 3)[0]


def losses(recs):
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


def phase(name, gw, client, run):
    client.take()
    cpu0, t0 = gw.cpu(), time.monotonic()
    result = run()
    cpu1, t1 = gw.cpu(), time.monotonic()
    n, lost, reordered = losses(flood_records(client.take()))
    print(name)
    if result:
        rps, p50, p99, bad, errors = result
        print(f"  requests             {rps:12,.0f} /s   latency median {p50}, p99 {p99}; "
              f"non-2xx {bad}, socket errors {errors}")
    print(f"  flood records        {n / (t1 - t0):12,.0f} /s   lost / out of order {lost} / {reordered}")
    print(f"  gateway CPU          {(cpu1 - cpu0) / (t1 - t0) * 100:12.0f} % of one core")


def run(a, jwt):
    with tempfile.TemporaryDirectory() as d:
        b = bg.Bench(os.path.abspath(a.build), d)
        try:
            crowd = b.sim(1, "--population", str(a.nodes))
            flood = b.sim(20, "--flood-rate", str(a.flood_rate / 20), "--flood-per-event", "8")
            gw = gateway(b, [(crowd.port, 1), (flood.port, 20)], jwt)
            end = time.monotonic() + 120
            while len(json.loads(get(gw, "/Nodes")) or []) < a.nodes:
                if time.monotonic() > end:
                    sys.exit("the node table did not fill within 120 s")
                time.sleep(0.5)
            mode = "authenticated mode, reader token" if jwt else "open mode"
            print(f"== {mode}: {len(json.loads(get(gw, '/Nodes')))} nodes, 21 anchors scanning, flood "
                  f"{a.flood_rate:,.0f} records/s; wrk {a.threads} thread(s), {a.connections} connections, "
                  f"{a.seconds} s per phase")
            client = bg.Client(gw.scan)
            time.sleep(1.0)
            phase("scan flood alone", gw, client, lambda: time.sleep(a.seconds) or None)
            for path, headers in (("/Lines", ()), ("/Nodes", ()), ("/Nodes", ("Accept-Encoding: gzip",))):
                size = len(get(gw, path, headers))
                how = ", gzip" if headers else ""
                phase(f"GET {path} ({size:,} bytes{how})", gw, client,
                      lambda: wrk(gw, path, a.seconds, a.connections, a.threads, headers))
            client.close()
        finally:
            b.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("TAVIK_BUILD", "build"))
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--connections", type=int, default=16)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--flood-rate", type=float, default=20000, help="records/s over 20 anchors")
    ap.add_argument("--nodes", type=int, default=1000)
    ap.add_argument("--open", action="store_true", help="also run against a gateway in open mode")
    a = ap.parse_args()
    for tool in ("wrk", "openssl"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed (scripts/setup.sh installs it)")
    run(a, True)
    if a.open:
        run(a, False)


if __name__ == "__main__":
    main()
