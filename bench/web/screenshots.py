#!/usr/bin/python3
"""Pictures of the status page for the README: the demo (config/demo/sim.yaml
in Tavik-Sim, its two lines in the gateway) in headless Chromium at a desktop
and a phone width, with a capture running on one anchor, and the heart-rate
node's view.

usage: screenshots.py [--build DIR] [--out DIR]
Writes DIR/status-page.png and DIR/status-page-node.png (1280x800, the second with
the node's view) and DIR/status-page-phone.png (390x844);
the build directory defaults to $TAVIK_BUILD or ./build, DIR to docs/.
"""
import argparse
import os
import re
import subprocess
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

from page_bench import free_ports, status

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
HEART_RATE = "d0:00:00:00:00:10"


def wait(what, check, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if check():
                return
        except Exception:  # the page redraws under the reader
            pass
        time.sleep(0.1)
    raise SystemExit(f"{what}: not within {timeout} s")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("TAVIK_BUILD", "build"))
    ap.add_argument("--out", default=os.path.join(SOURCE, "docs"))
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    d = tempfile.mkdtemp(prefix="page-shots-")
    http, grpc, scan, err = free_ports(4)
    procs = []
    try:
        sim = subprocess.Popen([f"{build}/apps/tavik-sim/Tavik-Sim", "--scenario",
                                os.path.join(SOURCE, "config/demo/sim.yaml"), "--tcp-port", "0", "--udp-port", "0",
                                "--listen", "127.0.0.1"], cwd=d, stdout=open(os.path.join(d, "sim.out"), "wb"),
                               stderr=subprocess.STDOUT)
        procs.append(sim)
        m = None
        for _ in range(300):
            m = re.search(r"tcp port (\d+), udp port (\d+)", open(os.path.join(d, "sim.out")).read())
            if m:
                break
            time.sleep(0.05)
        tcp, udp = m.group(1), m.group(2)
        with open(os.path.join(d, "Tavik-Server.yaml"), "w") as f:
            f.write(f"server:\n  httpport: {http}\n  grpcport: {grpc}\n  scanport: {scan}\n  errorport: {err}\n"
                    f"Lines:\n  line1:\n    url: 127.0.0.1:{tcp}\n    anchors: 4\n    enabled: true\n    scan: true\n"
                    f"  line2:\n    url: 127.0.0.1:{udp}\n    anchors: 2\n    udp: true\n    enabled: true\n"
                    f"    scan: true\n    advertise: true\n")
        gw = subprocess.Popen([f"{build}/apps/tavik-server/Tavik-Server"], cwd=d,
                              env={**os.environ, "TAVIK_CONFIG_PAUSE_MS": "0"}, stdout=subprocess.DEVNULL,
                              stderr=open(os.path.join(d, "server.err"), "wb"), stdin=subprocess.DEVNULL)
        procs.append(gw)
        wait("every anchor scanning", lambda: all(x["scanning"] for l in status(http)["lines"] for x in l["anchors"]))
        req = urllib.request.Request(f"http://127.0.0.1:{http}/Anchor/line1-02/Capture/on", method="PUT")
        urllib.request.urlopen(req, timeout=30).read()

        shots = ((1280, 800, "status-page.png", False), (1280, 800, "status-page-node.png", True),
                 (390, 844, "status-page-phone.png", False))
        for width, height, name, node in shots:
            opts = webdriver.ChromeOptions()
            opts.binary_location = "/usr/bin/chromium"
            for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                        "--hide-scrollbars"):
                opts.add_argument(arg)
            driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
            try:
                # A window cannot be made as narrow as a phone; its viewport can.
                driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                    "width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 700})
                driver.get(f"http://127.0.0.1:{http}/")
                wait("records and nodes", lambda: driver.execute_script(
                    "return document.querySelectorAll('#records tbody tr').length >= 30 && "
                    "document.querySelector('#nodes tr[data-mac=\"" + HEART_RATE + "\"] td.nearest').textContent"))
                # A few records/s samples per anchor, and with the node open some seconds of its chart.
                start = time.monotonic()
                if node:
                    driver.execute_script(
                        "document.querySelector('#nodes tr[data-mac=\"" + HEART_RATE + "\"]').click()")
                wait("a few seconds of figures", lambda: time.monotonic() - start > 10 and (
                    not node or driver.execute_script(
                        "return document.querySelectorAll('#node-chart g.series circle').length > 20")))
                driver.execute_script("window.scrollTo(0, 0)")
                driver.save_screenshot(os.path.join(a.out, name))
                print("wrote", os.path.join(a.out, name))
            finally:
                driver.quit()
    finally:
        for p in reversed(procs):
            p.kill()
            p.wait()


if __name__ == "__main__":
    main()
