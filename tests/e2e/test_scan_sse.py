"""GET /scan against Tavik-Sim with a plain HTTP client: the filters and how
they combine, refused filters, the per-MAC interval, the heartbeat, a stalled
client dropped (and counted) while a normal one keeps up, and the token in the
query in authenticated mode, kept out of the request log."""
import json
import re
import socket
import threading
import time

import pytest

from conftest import scaled
from rig import back_to_baseline, figures, gateway, sim  # noqa: F401 (fixtures)
from test_metrics import scrape, scrape_until, value
from test_rest import call, eventually
from test_rest_auth import keys, start_auth  # noqa: F401 (fixture)

N1, N2, N3 = "d0:07:00:00:00:01", "d0:07:00:00:00:02", "c1:00:00:00:00:03"
# Three nodes 50 ms apart; each anchor hears a node within 10 dB of its RSSI.
NODES = f"""anchors: 2
nodes:
  - {{address: {N1}, interval_ms: 50, rssi: -40, rssi_spread: 0, name: Tag-One, anchors: [1]}}
  - {{address: {N2}, interval_ms: 50, rssi: -90, rssi_spread: 0, name: tag-two, anchors: [2]}}
  - {{address: {N3}, interval_ms: 50, rssi: -60, rssi_spread: 0, name: Other}}
"""


class SseClient:
    """A GET /scan client on a plain socket that keeps every event and comment."""

    def __init__(self, port, query="", rcvbuf=None, read=True, path="/scan"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.connect(("127.0.0.1", port))
        self.local = "%s:%d" % self.sock.getsockname()
        target = path + ("?" + query if query else "")
        self.sock.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n".encode())
        self.head = None
        self.events, self.comments = [], []  # (monotonic time, value)
        self.ended = None  # why the stream ended
        self.cond = threading.Condition()
        self.thread = None
        if read:
            self.thread = threading.Thread(target=self._read, daemon=True)
            self.thread.start()

    def _read(self):
        buf = b""
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    raise EOFError("end of stream")
                buf += data
                with self.cond:
                    if self.head is None and b"\r\n\r\n" in buf:
                        head, buf = buf.split(b"\r\n\r\n", 1)
                        self.head = head.decode()
                    if self.head is not None:
                        while b"\n\n" in buf:
                            block, buf = buf.split(b"\n\n", 1)
                            now = time.monotonic()
                            for line in block.decode().split("\n"):
                                if line.startswith("data: "):
                                    self.events.append((now, json.loads(line[6:])))
                                elif line.startswith(":"):
                                    self.comments.append((now, line))
                    self.cond.notify_all()
        except (OSError, EOFError) as e:
            with self.cond:
                self.ended = e
                self.cond.notify_all()

    def wait(self, done, timeout=30.0, what="condition"):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not done(self):
                left = deadline - time.monotonic()
                if left <= 0 or (self.ended and not done(self)):
                    pytest.fail(f"{what} not met in {timeout}s; ended: {self.ended}; head: {self.head!r}; "
                                f"{len(self.events)} events, {len(self.comments)} comments")
                self.cond.wait(min(left, 0.2))

    def records(self):
        with self.cond:
            return [e for _, e in self.events]

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        if self.thread:
            self.thread.join(10)


def start(sim, gateway, scenario=NODES, sim_args=(), env=None, **kw):
    s = sim(*sim_args, scenario=scenario)
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 2, "scan": True}}, env_extra=env, **kw)
    g.up()
    return g


# Each query, the MACs whose records it lets through, and what every record it lets through holds.
FILTERS = [
    ("mac=d0:07", {N1, N2}, lambda r: r["MAC"].startswith("d0:07")),
    (f"mac={N1},{N3}", {N1, N3}, lambda r: r["MAC"] in (N1, N3)),
    (f"mac={N2.upper()}&mac=c1", {N2, N3}, lambda r: r["MAC"] in (N2, N3)),
    ("name=TAG", {N1, N2}, lambda r: "tag" in r["Name"].lower()),
    ("anchor=line1-2", {N2, N3}, lambda r: r["AnchorID"] == "line1-02"),
    ("anchor=line1-01,line1-02", {N1, N2, N3}, lambda r: r["AnchorID"] in ("line1-01", "line1-02")),
    ("rssi=-65", {N1, N3}, lambda r: r["RSSI"] >= -65),
    ("mac=d0:07&anchor=line1-01&rssi=-50", {N1}, lambda r: r["MAC"] == N1 and r["AnchorID"] == "line1-01"),
    ("name=other&rssi=-72", {N3}, lambda r: r["Name"] == "Other" and r["RSSI"] >= -72),
]


def test_filters_combine(sim, gateway):
    g = start(sim, gateway)
    clients = [SseClient(g.http, q) for q, _, _ in FILTERS]
    try:
        for c, (q, macs, holds) in zip(clients, FILTERS):
            c.wait(lambda c: {r["MAC"] for r in c.records()} >= macs and len(c.events) >= 40, what=q)
            head = c.head.split("\r\n")
            assert head[0] == "HTTP/1.1 200 OK", q
            assert "Content-Type: text/event-stream; charset=utf-8" in head, q
            got = c.records()
            assert {r["MAC"] for r in got} == macs, q
            bad = [r for r in got if not holds(r)]
            assert not bad, f"{q}: {bad[:3]}"
        # Every record is the full object, as the MQTT payload has it.
        r = clients[0].records()[0]
        assert list(r) == ["Timestamp", "Line", "AnchorID", "MAC", "RSSI", "Connectable", "Name", "ManufactorData",
                           "Services", "ServiceData"]
        assert r["Line"] == "line1" and r["Name"] in ("Tag-One", "tag-two")
    finally:
        for c in clients:
            c.close()


@pytest.mark.parametrize("query,why", [
    ("rssi=abc", 'parameter rssi: "abc" is not a whole number of dBm from -127 to 127'),
    ("rssi=-128", 'parameter rssi: "-128" is not a whole number of dBm from -127 to 127'),
    ("interval=-1", 'parameter interval: "-1" is not a number of ms from 0 to 86400000'),
    ("interval=86400001", 'parameter interval: "86400001" is not a number of ms from 0 to 86400000'),
    ("mac=d0:0g", 'parameter mac: "d0:0g" is not a MAC address or the start of one'),
    ("mac=d0:07:00:00:00:01:02", 'parameter mac: "d0:07:00:00:00:01:02" is not a MAC address or the start of one'),
    ("mac=d0,,c1", 'parameter mac: "" is not a MAC address or the start of one'),
    ("anchor=line1", 'parameter anchor: "line1" is not an anchor identifier like line1-03'),
    ("anchor=line1-21", 'parameter anchor: "line1-21" is not an anchor identifier like line1-03'),
    ("anchor=line1-0", 'parameter anchor: "line1-0" is not an anchor identifier like line1-03'),
    ("name=a&name=b", "parameter name: given twice"),
    ("macs=d0", 'parameter "macs" is not known; filters are mac, name, anchor, rssi, interval, policy, heartbeat'),
    ("name=%zz", "parameter name: bad escape in the value"),
])
def test_bad_filters_are_refused_and_cost_nothing(sim, gateway, query, why):
    g = start(sim, gateway)
    status, ctype, body, _ = call(g.http, "GET", "/scan?" + query)
    assert (status, json.loads(body)) == (400, {"message": why})
    assert ctype.startswith("application/json")
    # The edges that are allowed pass.
    c = SseClient(g.http, "rssi=-127&anchor=line1-20,line1-1&interval=0&mac=D0:07:00:00:00:01")
    try:
        c.wait(lambda c: len(c.events) >= 3, what="records after a refused request")
    finally:
        c.close()


def raw_get(port, target):
    """One GET of `target` exactly as given (bytes); returns (status, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        got = b""
        while chunk := sock.recv(65536):
            got += chunk
    head, _, body = got.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), body


def test_query_bytes_that_are_not_utf8_are_refused_with_escapes(sim, gateway):
    g = start(sim, gateway)
    for target, why in [
        (b"/scan?\xf2=1", r'query: bad escape in "\xf2"'),
        (b"/scan?mac=d0&a\xe2\x82\"\\=1", r'query: bad escape in "a\xe2\x82\"\\"'),
        (b"/scan?\xc3\xa4", 'query: bad escape in "\u00e4"'),
        (b"/scan?%C3=1", r'query: bad escape in "%C3"'),
        (b"/scan?rssi=%F2", "parameter rssi: bad escape in the value"),
        (b"/scan?anchor=\xf2", "parameter anchor: bad escape in the value"),
    ]:
        status, body = raw_get(g.http, target)
        assert (status, json.loads(body)) == (400, {"message": why}), target
    c = SseClient(g.http, "mac=D0:07:00:00:00:01")
    try:
        c.wait(lambda c: len(c.events) >= 3, what="records after the refused requests")
    finally:
        c.close()
    assert g.proc.p.poll() is None


def test_interval_lets_one_record_per_mac_through(sim, gateway):
    g = start(sim, gateway)
    every = SseClient(g.http, f"mac={N1},{N3}")
    spaced = SseClient(g.http, f"mac={N1},{N3}&interval=600")
    try:
        spaced.wait(lambda c: all(sum(1 for r in c.records() if r["MAC"] == m) >= 4 for m in (N1, N3)),
                    what="four records of each node")
        every.wait(lambda c: len(c.events) >= 60)
        for client, shortest in ((spaced, 600), (every, 0)):
            gaps = []
            for m in (N1, N3):
                times = [r["Timestamp"] for r in client.records() if r["MAC"] == m]
                gaps += [b - a for a, b in zip(times, times[1:])]
            assert min(gaps) >= shortest, (shortest, gaps)
        # Without the interval, the same nodes come far more often.
        times = [r["Timestamp"] for r in every.records() if r["MAC"] == N1]
        assert min(b - a for a, b in zip(times, times[1:])) < 300
    finally:
        every.close()
        spaced.close()


def test_heartbeat_comes_while_no_record_passes(sim, gateway):
    g = start(sim, gateway, env={"TAVIK_SSE_HEARTBEAT_MS": "300"})
    c = SseClient(g.http, "mac=ee:ee")
    try:
        c.wait(lambda c: len(c.comments) >= 3, what="three heartbeats")
        assert [t for _, t in c.comments[:3]] == [": heartbeat"] * 3
        assert c.comments[2][0] - c.comments[0][0] >= 0.5
        assert c.events == []
    finally:
        c.close()


def test_a_stalled_client_is_dropped_and_counted_while_a_normal_one_keeps_up(sim, gateway):
    # About 240 kB/s of events per client; a stalled one is past its backlog in seconds.
    g = start(sim, gateway, scenario="anchors: 2\n", sim_args=("--flood-rate", "500"),
              env={"TAVIK_STREAM_BACKLOG_BYTES": str(1 << 20)})
    base = figures(g.proc.p.pid)
    normal = SseClient(g.http)
    normal.wait(lambda c: len(c.events) >= 200)
    anchors = [{"line": "line1", "anchor": f"line1-0{n}"} for n in (1, 2)]

    def produced(samples):
        return sum(value(samples, "tavik_anchor_records_total", **a) for a in anchors)

    _, before = scrape(g.http)
    got_before = len(normal.events)
    stalled = SseClient(g.http, rcvbuf=4096, read=False)
    try:
        # The fan-out lets go of a dropped client after its batch: the two figures may be a moment apart.
        after = scrape_until(
            g.http, lambda s: value(s, "tavik_stream_clients_dropped_total", stream="http_scan") == 1
            and value(s, "tavik_stream_clients", stream="http_scan") == 1)
        # While the other stalled, this one got what was produced, but for
        # what was on its way (a second's worth at most).
        got = len(normal.events) - got_before
        assert got >= produced(after) - produced(before) - 1000, (got, produced(after) - produced(before))
        assert value(after, "tavik_http_scan_records_dropped_total") == 0
        assert normal.ended is None
        assert re.search(r"http scan stream: dropped client 127\.0\.0\.1:\d+: \d+ bytes behind, past the backlog "
                         r"limit of 1048576 bytes", g.proc.stderr())
        # The stalled client finds its stream cut once it reads what reached it.
        stalled.sock.settimeout(30)
        with pytest.raises(ConnectionResetError):
            while stalled.sock.recv(1 << 20):
                pass
        # The normal client goes on at the rate records are produced.
        _, s1 = scrape(g.http)
        n1 = len(normal.events)
        normal.wait(lambda c: len(c.events) >= n1 + 2000)
        _, s2 = scrape(g.http)
        assert len(normal.events) - n1 >= 0.9 * (produced(s2) - produced(s1)) - 200
    finally:
        stalled.close()
        normal.close()
    scrape_until(g.http, lambda s: value(s, "tavik_stream_clients", stream="http_scan") == 0)
    back_to_baseline(g.proc, base)


def test_token_in_the_query_on_this_route_only_and_not_logged(sim, gateway, keys):
    g = start_auth(sim, gateway, keys)
    assert call(g.http, "GET", "/scan")[0] == 403
    assert call(g.http, "GET", "/scan?access_token=nonsense")[0] == 403
    assert call(g.http, "GET", "/Lines?access_token=" + g.reader)[0] == 403
    assert call(g.http, "GET", "/status?access_token=" + g.reader)[0] == 403
    c = SseClient(g.http, "access_token=" + g.reader + "&interval=0")
    try:
        c.wait(lambda c: c.head is not None)
        assert c.head.startswith("HTTP/1.1 200 OK"), c.head
    finally:
        c.close()
    status, _, body, _ = call(g.http, "GET", "/status", [("Authorization", "Bearer " + g.reader)])
    assert status == 200 and [l["name"] for l in json.loads(body)["lines"]] == ["line1"]
    # The stream's request is logged when the gateway notices the client has gone.
    log = g.proc.wait_for('"uri":"/scan?access_token=[redacted]&interval=0"')
    assert g.reader not in log


def normal_kept_up_and_all_back(g, normal, base):
    """The reading client was never dropped and still gets records; once it goes,
    no client is left and the gateway's figures are back at `base`."""
    try:
        assert normal.ended is None
        n = len(normal.events)
        normal.wait(lambda c: len(c.events) >= n + 500)
    finally:
        normal.close()
    scrape_until(g.http, lambda s: value(s, "tavik_stream_clients", stream="http_scan") == 0)
    back_to_baseline(g.proc, base)


def test_stalled_clients_share_their_backlog(sim, gateway):
    # About 240 kB/s of events for a client that takes all.
    g = start(sim, gateway, scenario="anchors: 2\n", sim_args=("--flood-rate", "500"),
              env={"TAVIK_STREAM_BACKLOG_BYTES": str(1 << 20), "TAVIK_SSE_TOTAL_BACKLOG_BYTES": str(3 << 20)})
    base = figures(g.proc.p.pid)
    normal = SseClient(g.http)
    normal.wait(lambda c: len(c.events) >= 200)
    dropped = lambda s: value(s, "tavik_stream_clients_dropped_total", stream="http_scan")  # noqa: E731
    # Clients that take every record wait on the same texts: together they cost about one backlog, not one each,
    # so 40 of them stay under a total of three.
    stalled = [SseClient(g.http, rcvbuf=4096, read=False) for _ in range(40)]
    try:
        scrape_until(g.http, lambda s: dropped(s) == 40, timeout=scaled(60))
        # Each by its own limit (the line comes just after the count).
        eventually(lambda: g.proc.stderr().count("past the backlog limit of 1048576 bytes") == 40,
                   "40 lines of dropped clients", timeout=scaled(20))
    finally:
        for c in stalled:
            c.close()
    normal_kept_up_and_all_back(g, normal, base)


def test_the_total_limit_drops_stalled_clients_before_their_own(sim, gateway):
    # A total below one client's own limit: whether the stalled clients share their texts or not (that
    # depends on how the records fall into batches), the total is passed first.
    g = start(sim, gateway, scenario="anchors: 2\n", sim_args=("--flood-rate", "500"),
              env={"TAVIK_STREAM_BACKLOG_BYTES": str(1 << 20), "TAVIK_SSE_TOTAL_BACKLOG_BYTES": str(512 << 10)})
    base = figures(g.proc.p.pid)
    normal = SseClient(g.http)
    normal.wait(lambda c: len(c.events) >= 200)
    dropped = lambda s: value(s, "tavik_stream_clients_dropped_total", stream="http_scan")  # noqa: E731
    stalled = [SseClient(g.http, q, rcvbuf=4096, read=False) for q in ("anchor=line1-01", "", "anchor=line1-02")
               for _ in range(3)]
    try:
        scrape_until(g.http, lambda s: dropped(s) == 9, timeout=scaled(60))
        eventually(lambda: re.search(r"http scan stream: dropped client 127\.0\.0\.1:\d+: \d+ bytes behind while the "
                                     r"clients' backlogs hold \d+ bytes, past their limit of 524288 bytes",
                                     g.proc.stderr()), "a client dropped by the total limit", timeout=scaled(20))
        assert "past the backlog limit of 1048576 bytes" not in g.proc.stderr()
    finally:
        for c in stalled:
            c.close()
    normal_kept_up_and_all_back(g, normal, base)


def test_interval_client_past_its_capacity_still_gets_new_devices(sim, gateway):
    # 60 nodes, each advertising every 0.1 to 2 s; the client remembers 20 of them.
    g = start(sim, gateway, scenario="anchors: 2\npopulation: {count: 60, seed: 7}\n",
              env={"TAVIK_SSE_INTERVAL_MACS": "20"})
    every = SseClient(g.http)
    spaced = SseClient(g.http, "interval=86400000")
    try:
        every.wait(lambda c: len({r["MAC"] for r in c.records()}) == 60, timeout=scaled(60), what="all 60 nodes")
        spaced.wait(lambda c: len({r["MAC"] for r in c.records()}) == 60, timeout=scaled(60),
                    what="all 60 nodes past the interval filter")
    finally:
        every.close()
        spaced.close()
