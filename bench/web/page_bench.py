#!/usr/bin/python3
"""The status page under a flood: Tavik-Sim floods --anchors anchors of one
line at --flood-rate reports/s each (20 x 1,000 = 20,000 records/s by
default) from --nodes addresses in all (2,000 by default); the gateway scans
them all and headless Chromium shows the page. Prints, over --seconds:

  produced    scan records/s the gateway made (GET /status, records)
  page        records/s the page received (its own count)
  responsive  round trips of a script into the page (median, p99, max ms):
              the page's thread answers while it takes the flood
  redraws     the records table's redraws per second
  gateway CPU the gateway's CPU share meanwhile
  tab memory  every --sample seconds: the page's JavaScript heap after a
              garbage collection, its DOM nodes and the renderer's resident
              memory; then the first and last samples and the largest
  harness     what each script round trip itself leaves in a blank page's
              heap, and so how much of the heap's growth is the measurement's

usage: page_bench.py [--build DIR] [--anchors N] [--flood-rate R] [--nodes N] [--seconds S] [--sample S]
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


def descendants(pid):
    kids = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    kids.setdefault(int(f.read().rsplit(")", 1)[1].split()[1]), []).append(int(d))
            except OSError:
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def renderer_rss_mb(driver):
    """Resident memory of the browser's renderer processes (the one tab's page)."""
    total = 0
    for p in descendants(driver.service.process.pid):
        try:
            with open(f"/proc/{p}/cmdline", "rb") as f:
                if b"--type=renderer" not in f.read():
                    continue
            with open(f"/proc/{p}/statm") as f:
                total += int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        except OSError:
            pass
    return total / 1e6


def tab_memory(driver, at):
    """(seconds, JS heap MB after a collection, DOM nodes, renderer RSS MB)."""
    driver.execute_cdp_cmd("HeapProfiler.collectGarbage", {})
    m = {x["name"]: x["value"] for x in driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]}
    return at, m["JSHeapUsedSize"] / 1e6, int(m["Nodes"]), renderer_rss_mb(driver)


def harness_bytes_per_trip(driver, trips=2000):
    """What the measurement itself costs the heap: script round trips into a
    blank page (the driver's calls leave a little behind in the page's heap)."""
    driver.get("data:text/html,<table id=records><tbody><tr><td>x</td></tr></tbody></table>")
    driver.execute_cdp_cmd("Performance.enable", {})
    before = tab_memory(driver, 0)[1]
    for _ in range(trips):
        driver.execute_script("return document.querySelectorAll('#records tbody tr').length")
    return (tab_memory(driver, 0)[1] - before) * 1e6 / trips


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("TAVIK_BUILD", "build"))
    ap.add_argument("--anchors", type=int, default=20)
    ap.add_argument("--flood-rate", type=int, default=1000)
    ap.add_argument("--nodes", type=int, default=2000)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--sample", type=float, default=60)
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    d = tempfile.mkdtemp(prefix="page-bench-")
    http, grpc, scan, err = free_ports(4)
    procs = []
    try:
        with open(os.path.join(d, "sim.yaml"), "w") as f:
            # Each anchor floods from its own addresses.
            addresses = max(1, min(255, a.nodes // a.anchors))
            f.write(f"anchors: {a.anchors}\nflood:\n  on: false\n  addresses: {addresses}\n")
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
            per_trip = harness_bytes_per_trip(driver)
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
            trips, samples = [], []
            driver.execute_cdp_cmd("Performance.enable", {})
            next_sample = t0
            while time.monotonic() - t0 < a.seconds:
                if time.monotonic() >= next_sample:
                    samples.append(tab_memory(driver, time.monotonic() - t0))
                    m = samples[-1]
                    print(f"  {m[0]:6.0f} s  heap {m[1]:7.1f} MB  DOM nodes {m[2]:6d}  renderer RSS {m[3]:7.1f} MB",
                          flush=True)
                    next_sample += a.sample
                    continue  # the collection is not a round trip of the page's own
                s = time.monotonic()
                driver.execute_script("return document.querySelectorAll('#records tbody tr').length")
                trips.append((time.monotonic() - s) * 1000)
                time.sleep(0.05)
            samples.append(tab_memory(driver, time.monotonic() - t0))
            nodes = len(json.load(urllib.request.urlopen(f"http://127.0.0.1:{http}/Nodes", timeout=60)) or [])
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
        print(f"nodes       {nodes:10d} in GET /Nodes")
        first, last = samples[0], samples[-1]
        print(f"tab memory  heap {first[1]:.1f} -> {last[1]:.1f} MB (max {max(x[1] for x in samples):.1f}), "
              f"DOM nodes {first[2]} -> {last[2]} (max {max(x[2] for x in samples)}), "
              f"renderer RSS {first[3]:.1f} -> {last[3]:.1f} MB (max {max(x[3] for x in samples):.1f}) "
              f"over {last[0]:.0f} s")
        print(f"harness     each script round trip leaves {per_trip:.0f} bytes in a blank page's heap: "
              f"{per_trip * len(trips) / 1e6:.2f} MB of the heap above is the {len(trips)} round trips'")
    finally:
        for p in reversed(procs):
            p.kill()
            p.wait()


if __name__ == "__main__":
    main()
