#!/usr/bin/python3
"""The gateway's CPU per record with every subscriber on (MQTT at QoS 0 to a
local mosquitto, one GET /scan client, one scan-port client), for records
that carry a known sensor format and for records that carry none.

Tavik-Sim sends either a scenario of --nodes format nodes (iBeacon, Eddystone
UID/URL/TLM, BTHome, Ruuvi 5, 7b 01 sensor, in turn) that every anchor hears,
paced to about --rate records/s, or its numbered flood at --rate. Each build
given (--build, and --before for the code to compare with) runs both, and a
line per run prints records/s at the scan-port client and gateway CPU in us
per record.

usage: bench_decode.py [--build DIR] [--before DIR] [--seconds S] [--rate R] [--anchors N] [--nodes N]
"""
import argparse
import getpass
import http.client
import json
import os
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gateway"))
from bench_gateway import Bench, Client, free_ports  # noqa: E402

FORMATS = [
    "beacon: {uuid: e2c56db5-dffb-48d2-b060-d0f5a71096e0, major: 1, minor: %d, power: -59}",
    "eddystone: {frame: uid, namespace: 8b0ca750e7a1e3f2fa93, instance: 0000000000%02x, power: -25}",
    "eddystone: {frame: url, url: \"https://www.example.com/%d\", power: -20}",
    "eddystone: {frame: tlm, voltage: 3.1, temperature: 22.25, count: %d, uptime: 360.5}",
    "bthome: {temperature: 21.3, humidity: 54.1, battery: %d}",
    "ruuvi: {temperature: -4.5, humidity: 81.25, pressure: 99875, voltage: 2.95, tx_power: 4, movement: %d}",
    "sensor: {handle: 3, unit: CEL, name: n%d, value: 21.5, step: 0.1}",
]


def scenario(nodes, anchors, rate):
    # A node is sent every interval (+-10 %) plus 0-10 ms: about interval + 5 ms apart.
    gap_ms = max(1.0, nodes * anchors / rate * 1000 - 5)
    text = f"anchors: {anchors}\nnodes:\n"
    for i in range(nodes):
        fmt = FORMATS[i % len(FORMATS)] % (i % 100)
        text += (f"  - {{address: d0:de:00:00:{i >> 8:02x}:{i & 255:02x}, interval_ms: {gap_ms:.2f}, "
                 f"connectable: false, {fmt}}}\n")
    return text


class Sse:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(b"GET /scan HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n")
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
            return

    def close(self):
        self.sock.close()


def put_mqtt(http_port, broker):
    c = http.client.HTTPConnection("127.0.0.1", http_port, timeout=30)
    body = {"enabled": True, "url": "127.0.0.1", "port": broker, "topic": "BLE", "qos": 0, "user": "", "passwd": ""}
    c.request("PUT", "/Mqtt", body=json.dumps(body), headers={"Content-Type": "application/json"})
    assert c.getresponse().status == 201
    c.close()


def run(build, what, a):
    with tempfile.TemporaryDirectory(prefix="bench_decode.") as d:
        b = Bench(os.path.abspath(build), d)
        b.host_build = os.path.abspath(a.build)  # one simulator for both builds
        try:
            (port,) = free_ports(1)
            conf = os.path.join(d, "mosquitto.conf")
            with open(conf, "w") as f:
                f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                        f"user {getpass.getuser()}\nmax_queued_messages 100000\n")
            b.start(["mosquitto", "-c", conf], "mosquitto")
            if what == "formats":
                sc = os.path.join(d, "formats.yaml")
                with open(sc, "w") as f:
                    f.write(scenario(a.nodes, a.anchors, a.rate))
                sim = b.sim(a.anchors, "--scenario", sc)
            else:
                sim = b.sim(a.anchors, "--flood-rate", str(a.rate / a.anchors), "--flood-per-event", "1")
            gw = b.gateway([(sim.port, a.anchors)])
            b.start(["sh", "-c", f"exec mosquitto_sub -h 127.0.0.1 -p {port} -t 'BLE/#' > /dev/null"], "sub")
            put_mqtt(gw.http, port)
            sse = Sse(gw.http)
            c = Client(gw.scan)
            time.sleep(2)
            c.take()
            cpu0, t0 = gw.cpu(), time.monotonic()
            time.sleep(a.seconds)
            chunks = c.take()
            cpu1, t1 = gw.cpu(), time.monotonic()
            n = sum(ch[1].count(b"\n") for ch in chunks)
            sse.close()
            c.close()
            return n / (t1 - t0), (cpu1 - cpu0) / max(1, n) * 1e6
        finally:
            b.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("TAVIK_BUILD", "build"))
    ap.add_argument("--before", help="a build of the code to compare with")
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--rate", type=float, default=100000)
    ap.add_argument("--anchors", type=int, default=5)
    ap.add_argument("--nodes", type=int, default=140)
    ap.add_argument("--rounds", type=int, default=1)
    a = ap.parse_args()
    if not shutil.which("mosquitto"):
        sys.exit("mosquitto is not installed")
    builds = [("after", a.build)] + ([("before", a.before)] if a.before else [])
    print(f"1 line x {a.anchors} anchors, about {a.rate:,.0f} records/s, MQTT + GET /scan + scan port, "
          f"{a.seconds:.0f} s per run")
    for _ in range(a.rounds):
        for what in ("formats", "flood"):
            for name, build in builds:
                rate, us = run(build, what, a)
                print(f"{name:6}  {what:8}  {rate:10,.0f} records/s  {us:6.2f} us CPU/record")


if __name__ == "__main__":
    main()
