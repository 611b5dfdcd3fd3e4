#!/usr/bin/python3
"""Scan records published to a local mosquitto while the scan stream runs.
Tavik-Sim floods one line of --anchors anchors at --rate records/s; a scan-port
client counts the stream, mosquitto_sub counts what the broker delivers, and
GET /metrics gives the gateway's published and dropped counters. Each phase
measures --seconds with publishing off, at QoS 0 and at QoS 1 (switched over
REST on the same gateway), and prints:

  stream     records/s at the scan-port client (must not fall when publishing)
  published  records/s the gateway had written (QoS 0) or acknowledged (QoS 1)
  delivered  records/s mosquitto_sub received
  dropped    records/s dropped at the gateway's queue to the broker
  cpu        gateway CPU, % of one core, and per published record

With --tls the gateway publishes to a TLS listener (a CA and server
certificate made with openssl for the run); the subscriber stays on plain TCP.

With --never-reads the broker is a listener that accepts the gateway's
connection and never reads from it after its CONNACK: each phase (QoS 0,
QoS 1) samples the gateway's resident memory for --seconds against the one
with publishing off, and prints where it starts, its peak and its end, with
the queue's length and the drop rate; a bounded gateway levels off.

usage: bench_mqtt.py [--build DIR] [--seconds S] [--rate R] [--anchors N] [--tls] [--never-reads]
The build directory defaults to $TAVIK_BUILD or ./build.
"""
import argparse
import getpass
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gateway"))
from bench_gateway import Bench, Client, free_ports  # noqa: E402


def metrics(port):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("GET", "/metrics")
    body = c.getresponse().read().decode()
    c.close()
    out = {}
    for m in re.finditer(r"^(tavik_mqtt_\w+) (\S+)$", body, re.M):
        out[m.group(1)] = float(m.group(2))
    return out


def put_mqtt(http_port, **kw):
    s = {"enabled": True, "url": "127.0.0.1", "port": 1883, "topic": "BLE", "qos": 0, "user": "", "passwd": ""}
    s.update(kw)
    c = http.client.HTTPConnection("127.0.0.1", http_port, timeout=30)
    c.request("PUT", "/Mqtt", body=json.dumps(s), headers={"Content-Type": "application/json"})
    r = c.getresponse()
    r.read()
    c.close()
    assert r.status == 201, r.status


def make_certs(d):
    def run(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-days", "2", "-subj", "/CN=bench-ca", "-keyout", "ca.key", "-out", "ca.crt")
    run("req", *ec, "-subj", "/CN=127.0.0.1", "-keyout", "server.key", "-out", "server.csr")
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
        "-extfile", "server.ext", "-out", "server.crt")


class NeverReads:
    """A broker that takes the CONNECT, says CONNACK and then reads nothing
    more; it accepts again whenever the gateway reconnects."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                c, _ = self.sock.accept()
                c.settimeout(10)
                c.recv(1024)  # the CONNECT
                c.sendall(b"\x20\x02\x00\x00")
                self.conns.append(c)
            except OSError:
                return

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


def never_reads(b, gw, a):
    stall = NeverReads()
    print(f"broker that never reads, {a.rate:,.0f} records/s offered, resident memory sampled for "
          f"{a.seconds:.0f} s per phase")
    for phase, qos in (("off", None), ("QoS 0", 0), ("QoS 1", 1)):
        if qos is None:
            put_mqtt(gw.http, enabled=False, port=stall.port)
        else:
            put_mqtt(gw.http, port=stall.port, qos=qos)
        m0, t0 = metrics(gw.http), time.monotonic()
        samples = []
        while time.monotonic() - t0 < a.seconds:
            time.sleep(1)
            samples.append(gw.rss())
        m1, dt = metrics(gw.http), time.monotonic() - t0
        mb = [x / 2**20 for x in samples]
        print(f"{phase:6}  rss start {mb[0]:7.1f} MB  peak {max(mb):7.1f} MB  end {mb[-1]:7.1f} MB  "
              f"queued {m1.get('tavik_mqtt_queued', 0):7,.0f}  "
              f"dropped {(m1.get('tavik_mqtt_dropped_total', 0) - m0.get('tavik_mqtt_dropped_total', 0)) / dt:8,.0f}/s  "
              f"published {(m1.get('tavik_mqtt_published_total', 0) - m0.get('tavik_mqtt_published_total', 0)):6,.0f}")
    stall.close()


def count_lines(path):
    with open(path, "rb") as f:
        return f.read().count(b"\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("TAVIK_BUILD", "build"))
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--rate", type=float, default=50000)
    ap.add_argument("--anchors", type=int, default=4)
    ap.add_argument("--tls", action="store_true")
    ap.add_argument("--never-reads", action="store_true")
    a = ap.parse_args()
    if not shutil.which("mosquitto"):
        sys.exit("mosquitto is not installed")
    with tempfile.TemporaryDirectory(prefix="bench_mqtt.") as d:
        b = Bench(os.path.abspath(a.build), d)
        try:
            port, tls_port = free_ports(2)
            conf = os.path.join(d, "mosquitto.conf")
            with open(conf, "w") as f:
                f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                        f"user {getpass.getuser()}\nmax_queued_messages 100000\n")
                if a.tls:
                    make_certs(d)
                    f.write(f"listener {tls_port} 127.0.0.1\ncafile {d}/ca.crt\ncertfile {d}/server.crt\n"
                            f"keyfile {d}/server.key\n")
            more = f"Mqtt:\n  tls: true\n  cafile: {d}/ca.crt\n" if a.tls else ""
            pub_port = tls_port if a.tls else port
            b.start(["mosquitto", "-c", conf], "mosquitto")
            sim = b.sim(a.anchors, "--flood-rate", str(a.rate / a.anchors), "--flood-per-event", "8")
            gw = b.gateway([(sim.port, a.anchors)], more)
            if a.never_reads:
                never_reads(b, gw, a)
                return
            subfile = os.path.join(d, "sub.out")
            b.start(["sh", "-c", f"exec mosquitto_sub -h 127.0.0.1 -p {port} -t 'BLE/#' -q 1 > {subfile}"], "sub")
            c = Client(gw.scan)
            print(f"1 line x {a.anchors} anchors, {a.rate:,.0f} records/s offered, {a.seconds:.0f} s per phase, "
                  f"{'TLS' if a.tls else 'plain TCP'} to the broker")
            for phase, qos in (("off", None), ("QoS 0", 0), ("QoS 1", 1)):
                if qos is None:
                    put_mqtt(gw.http, enabled=False, port=pub_port)
                else:
                    put_mqtt(gw.http, port=pub_port, qos=qos)
                time.sleep(1.5)  # connect, warm up
                c.take()
                m0, s0, cpu0, t0 = metrics(gw.http), count_lines(subfile), gw.cpu(), time.monotonic()
                time.sleep(a.seconds)
                chunks = c.take()
                m1, s1, cpu1, t1 = metrics(gw.http), count_lines(subfile), gw.cpu(), time.monotonic()
                dt = t1 - t0
                stream = sum(ch[1].count(b"\n") for ch in chunks) / dt

                def rate(k):
                    return (m1.get(k, 0) - m0.get(k, 0)) / dt
                published = rate('tavik_mqtt_published_total')
                per = f"{(cpu1 - cpu0) / (published * dt) * 1e6:5.1f} us/record" if published else ""
                print(f"{phase:6}  stream {stream:10,.0f}/s  published {published:10,.0f}/s  "
                      f"delivered {(s1 - s0) / dt:10,.0f}/s  dropped {rate('tavik_mqtt_dropped_total'):8,.0f}/s  "
                      f"cpu {(cpu1 - cpu0) / dt * 100:4.0f}% {per}")
            c.close()
        finally:
            b.stop()


if __name__ == "__main__":
    main()
