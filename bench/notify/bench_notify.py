#!/usr/bin/python3
"""Notifications through the gateway: Tavik-Sim's nodes notify a counter and
their send time (microseconds since the epoch) every --interval ms; each of
--links anchors connects to one node, and each link's values go to one
GET /Anchor/.../Notify client and, through a mosquitto broker, to one MQTT
subscriber (when mosquitto is installed). Prints, per path:
  values       received, expected (links x rate x seconds), lost (gaps in the
               counters) and out of order
  latency      node's send -> client's receipt, p50, p99 and max
Then the scan path's figures (scan-port records/s, lost, p50/p99 from report
sent to record received, at --scan-rate reports/s over the anchors) with no
link open and again while the links notify.

usage: bench_notify.py [--build DIR] [--seconds S] [--links N] [--interval MS]
                       [--scan-rate R] [--only notify|scan]
"""
import argparse
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gateway"))
from bench_gateway import Bench, Client, check, free_ports  # noqa: E402


def scenario(links, interval):
    text = f"anchors: {links}\nnodes:\n"
    for k in range(1, links + 1):
        text += (f"  - address: c1:00:00:00:01:{k:02x}\n    random: true\n    interval_ms: 1000\n    gatt:\n"
                 f"      - uuid: 180f\n        characteristics:\n"
                 f"          - {{uuid: 2a19, properties: [notify], notify_ms: {interval}, stamp: true}}\n")
    return text


def mac(k):
    return f"c1:00:00:00:01:{k:02x}"


def http(port, method, path, body=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method, data=body,
                                 headers={"Content-Type": "application/json"} if body else {})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


class Stream:
    """One Notify client: every chunk with its receipt time."""

    def __init__(self, port, anchor, node):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(f"GET /Anchor/{anchor}/Notify/{node}/3 HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        self.chunks = []
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        while True:
            try:
                b = self.sock.recv(1 << 16)
            except OSError:
                return
            if not b:
                return
            self.chunks.append((time.time_ns() // 1000, b))

    def values(self, since_us):
        """(receipt µs, count, send µs) of the values received after `since_us`."""
        out, buf, t_last = [], b"", 0
        for t, b in self.chunks:
            buf += b
            while b"\n\n" in buf:
                ev, buf = buf.split(b"\n\n", 1)
                if not ev.startswith(b"data: "):
                    continue
                v = bytes.fromhex(json.loads(ev[6:])["Value"])
                n, sent = struct.unpack_from("<IQ", v)
                if t >= since_us:
                    out.append((t, n, sent))
        return out

    def close(self):
        self.sock.close()


def judge(name, per_link, expected):
    """Prints received, lost, out of order and latency of values grouped per link."""
    lost = reordered = got = 0
    lat = []
    for vals in per_link:
        got += len(vals)
        for (_, a, _), (_, b, _) in zip(vals, vals[1:]):
            if b <= a:
                reordered += 1
            else:
                lost += b - a - 1
        lat += [t - sent for t, _, sent in vals]
    lat.sort()
    if not lat:
        print(f"  {name:5s} no values")
        return
    p = lambda q: lat[min(len(lat) - 1, int(len(lat) * q))] / 1000  # noqa: E731
    print(f"  {name:5s} {got:7d} values of {expected:7.0f} expected, lost {lost}, out of order {reordered}; "
          f"latency p50 {p(0.5):6.2f} ms  p99 {p(0.99):6.2f} ms  max {lat[-1] / 1000:6.2f} ms")


def broker(b):
    if not shutil.which("mosquitto"):
        return None
    port = free_ports(1)[0]
    conf = os.path.join(b.dir, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\nset_tcp_nodelay true\n")
    p = b.start(["mosquitto", "-c", conf], "mosquitto")
    end = time.monotonic() + 30
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            break
        except OSError:
            time.sleep(0.05)
    p.port = port
    return p


class Mqtt:
    def __init__(self, port):
        import paho.mqtt.client as mqtt
        self.msgs = []
        self.c = mqtt.Client()
        ready = threading.Event()
        self.c.on_subscribe = lambda *a: ready.set()
        self.c.on_connect = lambda c, *a: c.subscribe("BLE/+/notify/#", qos=0)
        self.c.on_message = lambda c, u, m: self.msgs.append((time.time_ns() // 1000, m.topic, m.payload))
        self.c.connect("127.0.0.1", port)
        self.c.loop_start()
        assert ready.wait(30), "no SUBACK"

    def values(self, since_us):
        per = {}
        for t, topic, payload in list(self.msgs):
            v = bytes.fromhex(json.loads(payload)["Value"])
            n, sent = struct.unpack_from("<IQ", v)
            if t >= since_us:
                per.setdefault(topic, []).append((t, n, sent))
        return list(per.values())

    def close(self):
        self.c.loop_stop()
        self.c.disconnect()


def scan_records(chunks):
    """The flood's records among the nodes' own advertisements."""
    for t, b in chunks:
        for l in b.split(b"\n"):
            f = l.split(b",", 6)
            try:
                m = bytes.fromhex(f[5].decode())
                seq, lo, hi = struct.unpack_from("<III", m, 3)
            except (IndexError, ValueError, struct.error):
                continue
            yield t, f[1], seq, (hi << 32) | lo


def run(b, a, notify, scan):
    path = os.path.join(b.dir, f"notify{b.n}.yaml")
    with open(path, "w") as f:
        f.write(scenario(a.links, a.interval))
    flood = ["--flood-rate", str(a.scan_rate / a.links), "--flood-per-event", "1"] if scan else []
    sim = b.sim(a.links, "--scenario", path, *flood)
    mq = broker(b) if notify else None
    gw = b.gateway([(sim.port, a.links)])
    streams, sub = [], None
    if notify:
        if mq:
            body = json.dumps({"enabled": True, "url": "127.0.0.1", "port": mq.port, "topic": "BLE", "qos": 0,
                               "user": "", "passwd": ""}).encode()
            assert http(gw.http, "PUT", "/Mqtt", body)[0] == 201
            sub = Mqtt(mq.port)
        for k in range(1, a.links + 1):
            st, text = http(gw.http, "PUT", f"/Anchor/line1-{k}/Connect/{mac(k)}")
            assert st == 200, text
        streams = [Stream(gw.http, f"line1-{k}", mac(k)) for k in range(1, a.links + 1)]
    c = Client(gw.scan)
    time.sleep(2.0)  # warm up: every link subscribed, every anchor scanning
    c.take()
    t0 = time.time_ns() // 1000
    time.sleep(a.seconds)
    t1 = time.time_ns() // 1000
    chunks = c.take()
    c.close()
    res = {}
    if notify:
        cut = lambda vals: [v for v in vals if v[0] <= t1]  # noqa: E731
        res["sse"] = [cut(s.values(t0)) for s in streams]
        res["mqtt"] = [cut(v) for v in sub.values(t0)] if sub else None
        for s in streams:
            s.close()
        if sub:
            sub.close()
    recs = list(scan_records(chunks))
    b.stop()
    res["scan"] = recs
    res["span"] = (t1 - t0) / 1e6
    return res


def print_scan(name, r):
    recs = r["scan"]
    lost, reordered = check(recs)
    lat = sorted(t - sent for t, _, _, sent in recs)
    if not lat:
        print(f"  {name:24s} no records")
        return
    p = lambda q: lat[min(len(lat) - 1, int(len(lat) * q))] / 1000  # noqa: E731
    print(f"  {name:24s} {len(recs) / r['span']:9,.0f} records/s, lost {lost}, out of order {reordered}; "
          f"latency p50 {p(0.5):6.2f} ms  p99 {p(0.99):6.2f} ms")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("TAVIK_BUILD", "build"))
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--links", type=int, default=20)
    ap.add_argument("--interval", type=int, default=20, help="ms between a node's notifications")
    ap.add_argument("--scan-rate", type=float, default=20000, help="advertising reports/s over all anchors")
    ap.add_argument("--only", choices=("notify", "scan"))
    a = ap.parse_args()
    print(f"load before: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
    expected = a.links * 1000 / a.interval * a.seconds
    with tempfile.TemporaryDirectory() as d:
        b = Bench(os.path.abspath(a.build), d)
        try:
            if a.only in (None, "notify"):
                print(f"notify: {a.links} links x {1000 / a.interval:.0f} notifications/s, {a.seconds:.0f} s")
                r = run(b, a, notify=True, scan=False)
                judge("sse", r["sse"], expected)
                if r["mqtt"] is None:
                    print("  mqtt  not measured: mosquitto is not installed")
                else:
                    judge("mqtt", r["mqtt"], expected)
            if a.only in (None, "scan"):
                print(f"scan path: {a.scan_rate:,.0f} reports/s over {a.links} anchors, {a.seconds:.0f} s")
                print_scan("no links", run(b, a, notify=False, scan=True))
                r = run(b, a, notify=True, scan=True)
                print_scan(f"{a.links} links notifying", r)
                judge("sse", r["sse"], expected)
                if r["mqtt"] is not None:
                    judge("mqtt", r["mqtt"], expected)
        finally:
            b.stop()
    print(f"load after: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")


if __name__ == "__main__":
    main()
