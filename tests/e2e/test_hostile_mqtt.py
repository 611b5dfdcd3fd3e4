"""Brokers that misbehave: one that accepts and never reads, one that takes
the gateway in and then reads nothing more, one that answers with garbage,
one that closes at once. Each costs only publishing: the log says so once,
the scan stream and REST go on, the queue to the broker stays at its bound."""
import socket
import threading

import pytest

from conftest import scaled
from rig import StreamClient, gateway, sim  # noqa: F401 (fixtures)
from test_mqtt import FAST_RETRY, SCENARIO, mqtt_section, rest, until
from test_metrics import scrape_until, value


class Hostile:
    """A loopback listener that treats each client as `kind` says."""

    def __init__(self, kind):
        self.kind, self.accepted, self.conns = kind, 0, []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.stopped = False
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while not self.stopped:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            if self.kind == "closes":
                c.close()
            elif self.kind == "stalls":
                try:
                    c.settimeout(10)
                    c.recv(1024)  # the CONNECT
                    c.sendall(b"\x20\x02\x00\x00")  # CONNACK, accepted
                except OSError:
                    pass
                self.conns.append(c)
            elif self.kind == "garbage":
                try:
                    c.sendall(bytes(range(256)) * 4)
                except OSError:
                    pass
                self.conns.append(c)
            else:  # silent: never reads, never answers
                self.conns.append(c)

    def close(self):
        self.stopped = True
        self.sock.close()
        for c in self.conns:
            c.close()


# How the broker treats the gateway, what the log says, whether the gateway
# stays connected meanwhile.
@pytest.mark.parametrize("kind,log,connected", [
    ("silent", "no answer", 0),
    ("stalls", "MQTT: publishing to the broker", 1),
    ("garbage", "MQTT: can't connect to the broker", 0),
    ("closes", "MQTT: can't connect to the broker", 0),
])
def test_hostile_broker_costs_only_publishing(sim, gateway, kind, log, connected):
    h = Hostile(kind)
    # Enough records that the socket's buffers fill soon behind a broker that stalls.
    s = sim(*(["--flood-rate", "5000"] if kind == "stalls" else []), scenario=SCENARIO)
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 2, "scan": True}},
                env_extra={**FAST_RETRY, "TAVIK_MQTT_QUEUE": "64"}, more=mqtt_section(port=h.port, gateway="h1"))
    g.up()
    stream = StreamClient(g.scan)
    g.proc.wait_for(log, stream="stderr", timeout=30)
    # Records go on to the scan stream and REST answers, while the broker keeps failing.
    n = len(stream.lines_until(lambda ls: True))
    stream.lines_until(lambda ls: len(ls) >= n + 200, timeout=30)
    status, m = rest(g.http, "GET", "/Mqtt")
    assert status == 200 and m["port"] == h.port
    scrape_until(g.http, lambda x: value(x, "tavik_mqtt_dropped_total") > 0 and
                 value(x, "tavik_mqtt_connected") == connected and value(x, "tavik_mqtt_queued") <= 64)
    if kind == "stalls":
        # Connected all along, records wait only in the bounded queue (the
        # socket's buffers take a few now and then) and the rest are dropped.
        before = value(scrape_until(g.http, lambda x: True), "tavik_mqtt_dropped_total")
        stream.lines_until(lambda ls: len(ls) >= n + 400, timeout=30)
        x = scrape_until(g.http, lambda x: value(x, "tavik_mqtt_dropped_total") > before)
        assert value(x, "tavik_mqtt_queued") <= 64 and value(x, "tavik_mqtt_connected") == 1
    elif kind != "silent":  # the silent one holds each attempt for the connect timeout
        until(lambda: h.accepted >= 4, "four attempts", timeout=scaled(30))
    assert g.proc.stderr().count("MQTT:") == 1, g.proc.stderr()
    assert g.proc.p.poll() is None
    stream.close()
    h.close()
