#!/usr/bin/python3
"""The status page under a flood: Tavik-Sim floods --anchors anchors of one
line at --flood-rate reports/s each (20 x 1,000 = 20,000 records/s by
default); the gateway scans them all and headless Chromium shows the page.
Prints, over --seconds:

  produced    scan records/s the gateway made (GET /status, records)
  page        records/s the page received (its own count)
  responsive  round trips of a script into the page (median, p99, max ms):
              the page's thread answers while it takes the flood
  redraws     the records table's redraws per second
  gateway CPU the gateway's CPU share meanwhile

usage: page_bench.py [--build DIR] [--anchors N] [--flood-rate R] [--seconds S]
The build directory defaults to $TAVIK_BUILD or ./build.
"""
import argparse
import json
import os
import re
import socket
import statistics
import subprocess
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

TICK = os.sysconf("SC_CLK_TCK")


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


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def status(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/status", timeout=30) as r:
        return json.load(r)


def produced(st):
    return sum(a["records"] for l in st["lines"] for a in l["anchors"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("TAVIK_BUILD", "build"))
    ap.add_argument("--anchors", type=int, default=20)
    ap.add_argument("--flood-rate", type=int, default=1000)
    ap.add_argument("--seconds", type=float, default=10)
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    d = tempfile.mkdtemp(prefix="page-bench-")
    http, grpc, scan, err = free_ports(4)
    procs = []
    try:
        with open(os.path.join(d, "sim.yaml"), "w") as f:
            f.write(f"anchors: {a.anchors}\n")
        sim = subprocess.Popen([f"{build}/apps/tavik-sim/Tavik-Sim", "--scenario", "sim.yaml", "--tcp-port", "0",
                                "--udp-port", "-1", "--flood-rate", str(a.flood_rate)], cwd=d,
                               stdout=open(os.path.join(d, "sim.out"), "wb"), stderr=subprocess.STDOUT)
        procs.append(sim)
        port = None
        for _ in range(300):
            m = re.search(r"tcp port (\d+)", open(os.path.join(d, "sim.out")).read())
            if m:
                port = int(m.group(1))
                break
            time.sleep(0.05)
        with open(os.path.join(d, "Tavik-Server.yaml"), "w") as f:
            f.write(f"server:\n  httpport: {http}\n  grpcport: {grpc}\n  scanport: {scan}\n  errorport: {err}\n"
                    f"Lines:\n  line1:\n    url: 127.0.0.1:{port}\n    anchors: {a.anchors}\n    enabled: true\n"
                    f"    scan: true\n")
        gw = subprocess.Popen([f"{build}/apps/tavik-server/Tavik-Server"], cwd=d, env={**os.environ,
                              "TAVIK_CONFIG_PAUSE_MS": "0"}, stdout=subprocess.DEVNULL,
                              stderr=open(os.path.join(d, "server.err"), "wb"), stdin=subprocess.DEVNULL)
        procs.append(gw)
        deadline = time.monotonic() + 120
        while True:
            try:
                st = status(http)
                if all(x["scanning"] for l in st["lines"] for x in l["anchors"]) and st["lines"][0]["anchors"]:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise SystemExit("the gateway did not bring its anchors up in 120 s")
            time.sleep(0.2)

        opts = webdriver.ChromeOptions()
        opts.binary_location = "/usr/bin/chromium"
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--window-size=1400,1300"):
            opts.add_argument(arg)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
        try:
            loaded = time.monotonic()
            driver.get(f"http://127.0.0.1:{http}/")
            while not driver.execute_script("return document.querySelectorAll('#records tbody tr').length"):
                if time.monotonic() - loaded > 60:
                    raise SystemExit("the page showed no record in 60 s")
                time.sleep(0.02)
            first = time.monotonic() - loaded
            # Redraws of the records table are counted by watching its body being replaced.
            driver.execute_script("""
                window.benchRedraws = 0;
                new MutationObserver(() => window.benchRedraws++).observe(
                    document.getElementById('records'), {childList: true});""")
            time.sleep(2)  # the stream settles
            got0 = driver.execute_script("return Number(document.querySelector('#anchors').rows.length)")
            st0, cpu0, t0 = status(http), cpu_seconds(gw.pid), time.monotonic()
            heard0 = driver.execute_script(
                "return Array.from(document.querySelectorAll('#anchors td.heard'), c => Number(c.textContent))"
                ".reduce((a, b) => a + b, 0)")
            redraws0 = driver.execute_script("return window.benchRedraws")
            trips = []
            while time.monotonic() - t0 < a.seconds:
                s = time.monotonic()
                driver.execute_script("return document.querySelectorAll('#records tbody tr').length")
                trips.append((time.monotonic() - s) * 1000)
                time.sleep(0.05)
            elapsed = time.monotonic() - t0
            st1, cpu1 = status(http), cpu_seconds(gw.pid)
            heard1 = driver.execute_script(
                "return Array.from(document.querySelectorAll('#anchors td.heard'), c => Number(c.textContent))"
                ".reduce((a, b) => a + b, 0)")
            redraws1 = driver.execute_script("return window.benchRedraws")
        finally:
            driver.quit()
        trips.sort()
        print(f"anchors {a.anchors}, flood {a.flood_rate}/s each, {elapsed:.1f} s, {got0} rows in the anchor table")
        print(f"first rows  {first * 1000:10.0f} ms after the page was asked for")
        print(f"produced    {(produced(st1) - produced(st0)) / elapsed:10.0f} records/s")
        print(f"page        {(heard1 - heard0) / elapsed:10.0f} records/s received")
        print(f"responsive  median {statistics.median(trips):.1f} ms, p99 {trips[int(len(trips) * 0.99)]:.1f} ms, "
              f"max {trips[-1]:.1f} ms over {len(trips)} script round trips")
        print(f"redraws     {(redraws1 - redraws0) / elapsed:10.1f} /s")
        print(f"gateway CPU {(cpu1 - cpu0) / elapsed * 100:10.0f} %")
    finally:
        for p in reversed(procs):
            p.kill()
            p.wait()


if __name__ == "__main__":
    main()
