"""Notifications and indications of a connected node's characteristic over
GET /Anchor/{AnchorID}/Notify/{MAC}/{Handle}, against Tavik-Sim: values in
order with their time, the configuration descriptor written for the first
client and cleared after the last, the end event when the link ends, the
errors answered before a stream starts, the MQTT topic, and a node that
floods notifications costing only its own stream."""
import json
import re
import socket
import time

import pytest

from conftest import free_port, scaled
from rig import gateway, sim  # noqa: F401 (fixtures)
from test_mqtt import Subscriber, broker, put_mqtt  # noqa: F401 (fixture)
from test_rest import JSON, call, err, eventually, msg

N1 = "c1:00:00:00:00:01"
N2 = "c1:00:00:00:00:02"
N3 = "c1:00:00:00:00:03"
# Node 1: handle 3 notifies and 6 indicates every 20 ms, each value a count;
# 9 is only read. Node 2 floods: 20 notifications of 20 bytes every ms,
# more than a link takes. Node 3 notifies fast enough to leave a client
# that does not read behind.
SCENARIO = f"""
anchors: 2
nodes:
  - address: {N1}
    random: true
    interval_ms: 100
    gatt:
      - uuid: 180f
        characteristics:
          - {{uuid: 2a19, properties: [read, notify], notify_ms: 20, counter: true}}
          - {{uuid: 2a1a, properties: [indicate], notify_ms: 20, counter: true}}
          - {{uuid: 2a1b, hex: "01"}}
  - address: {N2}
    random: true
    interval_ms: 100
    gatt:
      - uuid: 180f
        characteristics:
          - {{uuid: 2a19, properties: [notify], notify_ms: 1, notify_burst: 20, size: 20, counter: true}}
  - address: {N3}
    random: true
    interval_ms: 100
    gatt:
      - uuid: 180f
        characteristics:
          - {{uuid: 2a19, properties: [notify], notify_ms: 2, size: 20, counter: true}}
"""


def start(sim, gateway, env=None):
    s = sim(scenario=SCENARIO)
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 2}}, env_extra=env)
    g.up()
    return s, g


def connect(g, anchor, mac):
    got = call(g.http, "PUT", f"/Anchor/{anchor}/Connect/{mac}")
    assert got[0] == 200, got


class Notify:
    """One client of the route: the events it got, as (event name, data) pairs."""

    def __init__(self, port, anchor, mac, handle, rcvbuf=None):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(scaled(30))
        self.sock.connect(("127.0.0.1", port))
        self.sock.sendall(f"GET /Anchor/{anchor}/Notify/{mac}/{handle} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        self.buf = b""
        self.closed = False

    def head(self):
        while b"\r\n\r\n" not in self.buf:
            self._more()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        return head.decode()

    def _more(self, deadline=None):
        if deadline is not None:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
        data = self.sock.recv(1 << 16)
        if not data:
            self.closed = True
        self.buf += data
        return data

    def events(self):
        out = []
        for block in self.buf.decode().split("\n\n")[:-1]:
            name, data = "message", None
            for line in block.split("\n"):
                if line.startswith("event: "):
                    name = line[len("event: "):]
                elif line.startswith("data: "):
                    data = json.loads(line[len("data: "):])
            if data is not None:
                out.append((name, data))
        return out

    def until(self, cond, what, timeout=20.0):
        deadline = time.monotonic() + scaled(timeout)
        while not cond(self.events()):
            if self.closed or time.monotonic() > deadline:
                pytest.fail(f"{what}: not within {timeout}s (closed: {self.closed}); got {self.events()[-3:]}")
            try:
                self._more(deadline)
            except socket.timeout:
                pass
        return self.events()

    def until_closed(self, timeout=20.0):
        deadline = time.monotonic() + scaled(timeout)
        while not self.closed:
            assert time.monotonic() < deadline, "stream not closed"
            try:
                self._more(deadline)
            except socket.timeout:
                pass
            except ConnectionResetError:
                self.closed = True

    def close(self):
        self.sock.close()


def counts(events, handle):
    """The counter in each value of `handle` (its first 4 bytes, least significant first)."""
    return [int.from_bytes(bytes.fromhex(d["Value"])[:4], "little") for n, d in events
            if n == "message" and d["Handle"] == handle]


def consecutive(xs):
    return all(b == a + 1 for a, b in zip(xs, xs[1:]))


def test_values_in_order_descriptor_on_first_off_after_last_end_with_the_link(sim, gateway):
    s, g = start(sim, gateway)
    connect(g, "line1-1", N1)
    a = Notify(g.http, "line1-1", N1, 3)
    head = a.head()
    assert head.startswith("HTTP/1.1 200 OK\r\n") and "Content-Type: text/event-stream; charset=utf-8" in head, head
    before = time.time() * 1000
    got = a.until(lambda ev: len(counts(ev, 3)) >= 10, "ten values")
    values = [d for n, d in got if n == "message"]
    assert all(list(d) == ["Handle", "Value", "Time"] for d in values), values[0]
    assert all(re.fullmatch(r"[0-9a-f]{8}", d["Value"]) for d in values), values[0]
    # Every value, in order, each with a time the gateway read it at.
    assert consecutive(counts(got, 3)), counts(got, 3)
    times = [d["Time"] for d in values]
    assert times == sorted(times) and before - 5000 < times[-1] < time.time() * 1000 + 1000
    subscribed = f"handle 3 subscribed for notifications\n"
    assert s.stdout().count(subscribed) == 1

    # A second client shares the subscription: no second descriptor write.
    b = Notify(g.http, "line1-01", N1.upper(), 3)
    b.head()
    b.until(lambda ev: len(counts(ev, 3)) >= 3, "values for the second client")
    a.close()
    n = len(counts(b.events(), 3))
    b.until(lambda ev: len(counts(ev, 3)) >= n + 5, "values after the first client left")
    assert consecutive(counts(b.events(), 3))
    assert s.stdout().count(subscribed) == 1 and "handle 3 unsubscribed" not in s.stdout()
    b.close()
    s.wait_for("handle 3 unsubscribed\n", timeout=scaled(20))

    # Indications for a characteristic that only indicates; the link's end ends the stream.
    c = Notify(g.http, "line1-1", N1, 6)
    c.head()
    c.until(lambda ev: len(counts(ev, 6)) >= 3, "indications")
    assert "handle 6 subscribed for indications\n" in s.stdout()
    assert consecutive(counts(c.events(), 6))
    assert call(g.http, "PUT", f"/Anchor/line1-1/Disconnect/{N1}")[0] == 200
    c.until_closed()
    assert c.events()[-1] == ("end", {"Handle": 6, "Reason": "link ended"}), c.events()[-2:]
    c.close()
    # A new link subscribes again.
    connect(g, "line1-1", N1)
    d = Notify(g.http, "line1-1", N1, 3)
    d.head()
    d.until(lambda ev: len(counts(ev, 3)) >= 2, "values on the new link")
    assert s.stdout().count(subscribed) == 2
    d.close()
    assert g.proc.p.poll() is None


def test_errors_answered_before_a_stream_starts(sim, gateway):
    s, g = start(sim, gateway)
    connect(g, "line1-1", N1)
    base = f"/Anchor/line1-1/Notify/{N1}"
    for path, status, body in [
        (f"/Anchor/line1-2/Notify/{N1}/3", 400, err(400, "it's not connected")),
        (f"/Anchor/line1-1/Notify/{N2}/3", 400, err(400, "it's not connected")),
        (base + "/x", 400, msg("Invalid format for parameter Handle: value 'x' is not a decimal integer")),
        (base + "/0", 400, err(400, "can't subscribe: handle 0 out of range")),
        (base + "/65536", 400, err(400, "can't subscribe: handle 65536 out of range")),
        (base + "/9", 400, err(400, "can't subscribe: characteristic 9 neither notifies nor indicates")),
        # 4 is the descriptor of 3, 1 the service: neither is a characteristic's value.
        (base + "/4", 404, err(404, f"Node: {N1} has no characteristic with value handle 4")),
        (base + "/1", 404, err(404, f"Node: {N1} has no characteristic with value handle 1")),
        (base + "/65535", 404, err(404, f"Node: {N1} has no characteristic with value handle 65535")),
    ]:
        got = call(g.http, "GET", path)
        assert got[:3] == (status, JSON, body), path
    # A HEAD request is answered after the same checks, and subscribes nothing.
    got = call(g.http, "HEAD", base + "/3")
    assert got[:3] == (200, "text/event-stream; charset=utf-8", "")
    assert call(g.http, "HEAD", base + "/9")[0] == 400
    assert "subscribed" not in s.stdout()
    # The routes around work as before.
    got = call(g.http, "GET", f"/Anchor/line1-1/Handle/{N1}/9")
    assert got[:3] == (200, "text/plain; charset=UTF-8", "01")


def test_values_published_on_their_mqtt_topic(sim, gateway, broker):
    b = broker()
    s, g = start(sim, gateway)
    sub = Subscriber(b.port)
    try:
        put_mqtt(g, port=b.port)
        connect(g, "line1-1", N1)
        a = Notify(g.http, "line1-1", N1, 3)
        a.head()
        topic = f"BLE/{N1}/notify/3"

        def published():
            got = [json.loads(p) for t, p, _ in sub.all() if t == topic]
            return got if len(got) >= 5 else None
        got = eventually(published, "values on " + topic, timeout=scaled(30))
        assert all(list(d) == ["Handle", "Value", "Time"] and d["Handle"] == 3 for d in got)
        assert consecutive([int.from_bytes(bytes.fromhex(d["Value"])[:4], "little") for d in got])
        # The stream has the same values.
        a.until(lambda ev: set(d["Value"] for d in got) <= set(d["Value"] for _, d in ev), "the same values")
        a.close()
    finally:
        sub.close()


def metric(g, name, stream):
    body = call(g.http, "GET", "/metrics")[2]
    m = re.search(rf'^{name}{{stream="{stream}"}} (\d+)$', body, re.M)
    return int(m.group(1)) if m else None


def test_a_flooding_node_costs_its_link_and_a_stalled_client_itself(sim, gateway):
    s, g = start(sim, gateway, env={"TAVIK_NOTIFY_BACKLOG_BYTES": "16384"})
    connect(g, "line1-1", N1)
    calm = Notify(g.http, "line1-1", N1, 3)
    calm.head()
    calm.until(lambda ev: len(counts(ev, 3)) >= 2, "calm values")

    # A client that never reads, with a small window, is dropped; the one that reads goes on.
    connect(g, "line1-2", N3)
    stalled = Notify(g.http, "line1-2", N3, 3, rcvbuf=4096)
    stalled.head()
    fast = Notify(g.http, "line1-2", N3, 3)
    fast.head()
    g.proc.wait_for("http notify stream: dropped client", timeout=scaled(30), stream="stderr")
    eventually(lambda: metric(g, "tavik_stream_clients_dropped_total", "http_notify") == 1, "the drop counted")
    stalled.close()
    n = len(counts(fast.events(), 3))
    fast.until(lambda ev: len(counts(ev, 3)) >= n + 100, "values after the drop")
    fast.close()
    assert call(g.http, "PUT", f"/Anchor/line1-2/Disconnect/{N3}")[0] == 200
    g.proc.wait_for(f"\n{N3} disconnected\n", timeout=scaled(20))

    # More than the link takes: the link goes, and its streams end.
    connect(g, "line1-2", N2)
    flood = Notify(g.http, "line1-2", N2, 3)
    flood.head()
    flood.until_closed()
    assert flood.events()[-1] == ("end", {"Handle": 3, "Reason": "link ended"}), flood.events()[-2:]
    got = counts(flood.events(), 3)
    assert got == sorted(got) and len(set(got)) == len(got)
    flood.close()
    g.proc.wait_for(f"\n{N2} disconnected\n", timeout=scaled(20))
    # The slot is free again.
    connect(g, "line1-2", N3)

    # The calm node's client got every value meanwhile and still does.
    n = len(counts(calm.events(), 3))
    got = calm.until(lambda ev: len(counts(ev, 3)) >= n + 20, "calm values after the flood")
    assert consecutive(counts(got, 3)), counts(got, 3)
    calm.close()
    eventually(lambda: metric(g, "tavik_stream_clients", "http_notify") == 0, "no clients left")
    assert g.proc.p.poll() is None
