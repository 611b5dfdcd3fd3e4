"""Tavik-Sim anchors as LE controllers, driven by a small ryx + HCI client."""
import collections
import re
import socket
import struct
import time

import pytest

from conftest import binary
from ryxwire import cobs_decode, crc16, frame

# --- HCI --------------------------------------------------------------------------

RESET, READ_BD_ADDR, READ_BUFFER_SIZE, LE_READ_BUFFER_SIZE = 0x0C03, 0x1009, 0x1005, 0x2002
SET_EVENT_MASK, LE_SET_EVENT_MASK, WRITE_LE_HOST_SUPPORT, READ_RSSI = 0x0C01, 0x2001, 0x0C6D, 0x1405
LE_TX_POWER, LE_ADV_PARAMS, LE_ADV_DATA, LE_SCAN_RESP = 0x2007, 0x2006, 0x2008, 0x2009
LE_ADV_ENABLE, LE_SCAN_PARAMS, LE_SCAN_ENABLE = 0x200A, 0x200B, 0x200C
LE_CREATE_CONN, LE_CREATE_CONN_CANCEL, DISCONNECT, LE_CONN_UPDATE, LE_LTK_NEG = 0x200D, 0x200E, 0x0406, 0x2013, 0x201B


def adv_params(typ=0, interval=0x20, own=0):
    return struct.pack("<HHBBB6sBB", interval, interval, typ, own, 0, bytes(6), 7, 0)


def scan_params(active=True):
    return struct.pack("<BHHBB", 1 if active else 0, 4, 4, 0, 0)


def data32(b):
    return bytes([len(b)]) + b + bytes(31 - len(b))


def parse_reports(params):
    """Reports of an LE Advertising Report event (parameters after the event header)."""
    n = params[1]
    o = 2
    types = params[o:o + n]; o += n
    atypes = params[o:o + n]; o += n
    addrs = [params[o + 6 * i:o + 6 * i + 6] for i in range(n)]; o += 6 * n
    lens = params[o:o + n]; o += n
    datas = []
    for ln in lens:
        datas.append(params[o:o + ln]); o += ln
    rssis = struct.unpack(f"<{n}b", params[o:o + n])
    assert o + n == len(params), "report event length"
    return [dict(type=types[i], atype=atypes[i], addr=":".join(f"{b:02x}" for b in reversed(addrs[i])),
                 data=datas[i], rssi=rssis[i]) for i in range(n)]


def ad_fields(data):
    """AD structures as a list of (type, bytes)."""
    out, i = [], 0
    while i + 1 < len(data) and data[i]:
        ln = data[i]
        out.append((data[i + 1], data[i + 2:i + 1 + ln]))
        i += ln + 1
    return out


class Link:
    """One gateway connection: HCI packets per anchor, in arrival order."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""
        self.hci = collections.defaultdict(collections.deque)
        self.texts = collections.defaultdict(list)

    def close(self):
        self.sock.close()

    def _pump(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        self.sock.settimeout(left)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return False
        assert data, "simulator closed the connection"
        self.buf += data
        while b"\x00" in self.buf:
            block, self.buf = self.buf.split(b"\x00", 1)
            raw = cobs_decode(block)
            ch, typ, payload = raw[0], raw[1], raw[2:-2]
            assert crc16(raw[:-2]) == raw[-2] | raw[-1] << 8
            if typ == 0x15:
                self.hci[(ch - 1) // 5].append(payload)
            else:
                self.texts[(ch - 1) // 5].append(payload)
        return True

    def send(self, anchor, opcode, params=b""):
        pkt = bytes([0x01, opcode & 0xFF, opcode >> 8, len(params)]) + params
        self.sock.sendall(frame(5 * anchor + 1, 0x15, pkt))

    def next(self, anchor, want=lambda p: True, timeout=5.0):
        """The next HCI packet of the anchor that `want` accepts; earlier ones are dropped."""
        deadline = time.monotonic() + timeout
        while True:
            q = self.hci[anchor]
            while q:
                p = q.popleft()
                if want(p):
                    return p
            if not self._pump(deadline):
                return None

    def cmd(self, anchor, opcode, params=b"", timeout=5.0):
        """Sends a command; returns the raw reply event (Command Complete or Status)."""
        self.send(anchor, opcode, params)
        p = self.next(anchor, lambda p: p[0] == 0x04 and p[1] in (0x0E, 0x0F), timeout)
        assert p is not None, f"no reply to {opcode:#06x}"
        return p

    def ok(self, anchor, opcode, params=b"", timeout=5.0):
        """Return parameters of a successful Command Complete."""
        e = self.cmd(anchor, opcode, params, timeout)
        assert e[1] == 0x0E and e[2] == len(e) - 3, e.hex()
        assert struct.unpack("<H", e[4:6])[0] == opcode
        assert e[6] == 0, f"status {e[6]:#x} for {opcode:#06x}"
        return e[6:]

    def reports(self, anchor, timeout=5.0):
        """The reports of the next advertising report event, or None."""
        p = self.next(anchor, lambda p: p[1] == 0x3E and p[3] == 0x02, timeout)
        return None if p is None else parse_reports(p[3:])

    def collect(self, anchor, done, timeout=10.0):
        """Reports until `done(all_so_far)` holds."""
        seen, deadline = [], time.monotonic() + timeout
        while not done(seen):
            r = self.reports(anchor, deadline - time.monotonic())
            if r is None:
                pytest.fail(f"reports ended before done: {seen[-5:]}")
            seen += r
        return seen

    def quiet(self, anchor, window):
        """Everything the anchor sent during `window` seconds."""
        deadline, got = time.monotonic() + window, []
        while True:
            p = self.next(anchor, timeout=max(0.0, deadline - time.monotonic()))
            if p is None:
                return got
            got.append(p)


def status_of(e):
    return e[3] if e[1] == 0x0F else e[6]


# --- fixtures ---------------------------------------------------------------------------

SCENARIO = """
anchors: 3
controller:
  address: c0:de:00:00:10:00
  acl: {length: 251, count: 10}
  le_acl: {length: 27, count: 6}
  tx_power: -3
  anchors:
    3: {address: 11:22:33:44:55:66}
nodes:
  - address: d3:9a:de:eb:21:f7
    connectable: false
    interval_ms: 30
    beacon: {uuid: e2c56db5-dffb-48d2-b060-d0f5a71096e0, major: 1, minor: 2, power: -59}
  - address: c1:00:00:00:00:02
    random: true
    interval_ms: 30
    flags: true
    sensor: {handle: 3, unit: CEL, name: kitchen, value: 21.5, step: 0}
  - address: d0:00:00:00:00:03
    interval_ms: 30
    flags: true
    services16: [180f, 180a]
    services32: ["12345678"]
    tx_power: -8
    service_data: [{uuid: 180f, data: "64"}]
    scan_response:
      name: Thermo-3
      services128: [6e400001-b5a3-f393-e0a9-e50e24dcca9e]
  - address: d0:00:00:00:00:04
    interval_ms: 30
    anchors: [2]
    name: only-two
"""


@pytest.fixture
def sim(procs, tmp_path):
    def start(*args, scenario=SCENARIO):
        sc = tmp_path / "scenario.yaml"
        sc.write_text(scenario)
        p = procs([binary("Tavik-Sim"), "--scenario", str(sc), "--tcp-port", "0", "--udp-port", "-1", *args],
                  tmp_path, name="sim")
        m = re.search(r"tcp port (\d+)", p.wait_for("udp port "))
        p.port = int(m.group(1))
        return p
    return start


@pytest.fixture
def link():
    made = []

    def open_(port):
        made.append(Link(port))
        return made[-1]
    yield open_
    for l in made:
        l.close()


# --- tests ----------------------------------------------------------------------------------


def test_bring_up_commands_get_controller_replies(sim, link):
    g = link(sim().port)
    cases = [  # (anchor, opcode, params, return parameters)
        (1, RESET, b"", b"\x00"),
        (1, READ_BD_ADDR, b"", bytes([0, 0x01, 0x10, 0, 0, 0xde, 0xc0])),  # c0:de:00:00:10:01 reversed
        (2, READ_BD_ADDR, b"", bytes([0, 0x02, 0x10, 0, 0, 0xde, 0xc0])),
        (3, READ_BD_ADDR, b"", bytes([0, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11])),
        (1, READ_BUFFER_SIZE, b"", struct.pack("<BHBHH", 0, 251, 0, 10, 0)),
        (1, LE_READ_BUFFER_SIZE, b"", struct.pack("<BHB", 0, 27, 6)),
        (1, LE_TX_POWER, b"", bytes([0, 0xFD])),
        (1, LE_SET_EVENT_MASK, bytes.fromhex("1f00000000000000"), b"\x00"),
        (1, SET_EVENT_MASK, bytes.fromhex("fffffbff07f8bf3d"), b"\x00"),
        (1, WRITE_LE_HOST_SUPPORT, b"\x01\x00", b"\x00"),
        (1, LE_ADV_PARAMS, adv_params(interval=0x0600), b"\x00"),
        (1, LE_SCAN_PARAMS, scan_params(), b"\x00"),
        (1, LE_ADV_DATA, data32(b"\x02\x01\x06"), b"\x00"),
        (1, LE_SCAN_RESP, data32(b""), b"\x00"),
        (1, READ_RSSI, b"\x40\x00", b"\x02\x40\x00\x00"),        # no such connection
        (1, LE_LTK_NEG, b"\x40\x00", b"\x02\x40\x00"),
        (1, 0xFC01, b"\x01", b"\x01"),                           # unknown opcode
        (1, LE_SCAN_PARAMS, b"\x01\x04\x00", b"\x12"),           # too short
        (1, LE_SCAN_PARAMS, struct.pack("<BHHBB", 1, 4, 8, 0, 0), b"\x12"),  # window above interval
        (1, LE_ADV_DATA, b"\x20" + bytes(31), b"\x12"),         # 32 data bytes claimed
    ]
    for anchor, op, params, ret in cases:
        e = g.cmd(anchor, op, params)
        assert e[:4] == bytes([0x04, 0x0E, 3 + len(ret), 0x01]), (hex(op), e.hex())   # one credit
        assert e[4:6] == struct.pack("<H", op) and e[6:] == ret, (hex(op), e.hex())


def test_status_commands_and_connection_attempts(sim, link):
    g = link(sim().port)
    conn = struct.pack("<HHBB6sBHHHHHH", 4, 4, 0, 0, bytes.fromhex("f721ebde9ad3"), 0, 6, 6, 0, 0x48, 0, 0)
    for op, params, st in [(DISCONNECT, b"\x40\x00\x13", 0x02), (LE_CONN_UPDATE, bytes(14), 0x02),
                           (LE_CREATE_CONN, conn, 0x00), (LE_CREATE_CONN, conn, 0x0C)]:
        e = g.cmd(1, op, params)
        assert e[:3] == b"\x04\x0f\x04" and e[3] == st and e[4] == 1 and e[5:7] == struct.pack("<H", op), e.hex()
    assert g.ok(1, LE_CREATE_CONN_CANCEL) == b"\x00"
    cc = g.next(1, lambda p: p[1] == 0x3E)
    assert cc[3] == 0x01 and cc[4] == 0x02 and len(cc) == 3 + 19  # cancelled: Unknown Connection Identifier
    assert status_of(g.cmd(1, LE_CREATE_CONN_CANCEL)) == 0x0C       # nothing left to cancel


def test_parameters_are_disallowed_while_scanning_or_advertising(sim, link):
    g = link(sim().port)
    g.ok(1, RESET)
    g.ok(1, LE_SCAN_PARAMS, scan_params())
    g.ok(1, LE_SCAN_ENABLE, b"\x01\x00")
    assert status_of(g.cmd(1, LE_SCAN_PARAMS, scan_params())) == 0x0C
    g.ok(1, LE_SCAN_ENABLE, b"\x00\x00")
    g.ok(1, LE_SCAN_PARAMS, scan_params())
    g.ok(1, LE_ADV_ENABLE, b"\x01")
    assert status_of(g.cmd(1, LE_ADV_PARAMS, adv_params())) == 0x0C
    g.ok(1, LE_ADV_ENABLE, b"\x00")
    g.ok(1, LE_ADV_PARAMS, adv_params())
    # Reset ends scanning and advertising as well.
    g.ok(1, LE_SCAN_ENABLE, b"\x01\x00")
    g.ok(1, LE_ADV_ENABLE, b"\x01")
    g.ok(1, RESET)
    g.ok(1, LE_SCAN_PARAMS, scan_params())
    g.ok(1, LE_ADV_PARAMS, adv_params())


def by_addr(reports):
    out = collections.defaultdict(list)
    for r in reports:
        out[r["addr"]].append(r)
    return out


def test_active_scan_reports_the_nodes_with_their_data(sim, link):
    g = link(sim().port)
    g.ok(1, RESET)
    g.ok(1, LE_SCAN_PARAMS, scan_params(active=True))
    g.ok(1, LE_SCAN_ENABLE, b"\x01\x00")
    want = {"d3:9a:de:eb:21:f7", "c1:00:00:00:00:02", "d0:00:00:00:00:03"}
    seen = g.collect(1, lambda s: want <= {r["addr"] for r in s} and any(r["type"] == 4 for r in s), timeout=10)
    nodes = by_addr(seen)
    assert "d0:00:00:00:00:04" not in nodes  # heard by anchor 2 only

    beacon = nodes["d3:9a:de:eb:21:f7"][0]
    assert (beacon["type"], beacon["atype"]) == (3, 0)  # not connectable, public
    assert beacon["data"] == bytes.fromhex("1aff4c000215e2c56db5dffb48d2b060d0f5a71096e0000100 02c5".replace(" ", ""))

    sensor = nodes["c1:00:00:00:00:02"][0]
    assert (sensor["type"], sensor["atype"]) == (0, 1)  # connectable, random
    fields = dict(ad_fields(sensor["data"]))
    m = fields[0xFF]
    assert m[:4] == bytes([0x7B, 0x01, 0x03, ord("U")]) and len(m) == 26
    assert m[12:22] == b"kitchen\x00\x00\x00" and struct.unpack("<f", m[22:26])[0] == pytest.approx(21.5)
    assert fields[0x01] == b"\x06"

    thermo = nodes["d0:00:00:00:00:03"]
    adv = [r for r in thermo if r["type"] == 0][0]
    f = dict(ad_fields(adv["data"]))
    assert f[0x03] == bytes.fromhex("0f180a18") and f[0x05] == bytes.fromhex("78563412") and f[0x0A] == b"\xf8"
    assert f[0x16] == bytes.fromhex("0f1864")
    sr = [r for r in thermo if r["type"] == 4][0]
    f = dict(ad_fields(sr["data"]))
    assert f[0x09] == b"Thermo-3"
    assert f[0x07] == bytes.fromhex("6e400001b5a3f393e0a9e50e24dcca9e")[::-1]
    # A scan response follows an advertisement of its node, never the other way round.
    first = [r["type"] for r in thermo]
    assert first.index(0) < first.index(4)
    assert all(-127 <= r["rssi"] <= 20 for r in seen)


def test_passive_scan_has_no_scan_responses_and_rssi_wanders(sim, link):
    g = link(sim().port)
    g.ok(2, RESET)
    g.ok(2, LE_SCAN_PARAMS, scan_params(active=False))
    g.ok(2, LE_SCAN_ENABLE, b"\x01\x00")
    seen = g.collect(2, lambda s: len(s) >= 150, timeout=15)
    assert not [r for r in seen if r["type"] == 4]
    nodes = by_addr(seen)
    assert "d0:00:00:00:00:04" in nodes and dict(ad_fields(nodes["d0:00:00:00:00:04"][0]["data"]))[0x09] == b"only-two"
    assert any(len({r["rssi"] for r in rs}) > 2 for rs in nodes.values())


def test_duplicates_filtered_once_per_scan_enable(sim, link):
    g = link(sim().port)
    g.ok(1, RESET)
    g.ok(1, LE_SCAN_PARAMS, scan_params(active=True))
    want = {("d3:9a:de:eb:21:f7", 3), ("c1:00:00:00:00:02", 0), ("d0:00:00:00:00:03", 0), ("d0:00:00:00:00:03", 4)}
    for _ in range(2):  # each enable starts a fresh filter
        g.ok(1, LE_SCAN_ENABLE, b"\x01\x01")
        seen = g.collect(1, lambda s: want <= {(r["addr"], r["type"]) for r in s})
        # The nodes advertise every 30 ms: half a second more brings nothing new.
        for p in g.quiet(1, 0.5):
            assert p[1] == 0x3E
            seen += parse_reports(p[3:])
        keys = [(r["addr"], r["type"]) for r in seen]
        assert sorted(keys) == sorted(want)
        g.ok(1, LE_SCAN_ENABLE, b"\x00\x00")
        g.quiet(1, 0.1)


def test_an_advertising_anchor_is_heard_by_the_others(sim, link):
    g = link(sim("--anchors", "2", scenario="anchors: 2\n").port)
    for a in (1, 2):
        g.ok(a, RESET)
    g.ok(2, LE_ADV_PARAMS, adv_params(typ=0, interval=0x20))
    g.ok(2, LE_ADV_DATA, data32(b"\x02\x01\x06\x0b\x09line1-02xx"))
    g.ok(2, LE_SCAN_RESP, data32(b"\x03\x03\x0f\x18"))
    g.ok(2, LE_ADV_ENABLE, b"\x01")
    g.ok(2, LE_SCAN_PARAMS, scan_params())
    g.ok(2, LE_SCAN_ENABLE, b"\x01\x00")  # scanning too: an anchor never hears itself
    g.ok(1, LE_SCAN_PARAMS, scan_params(active=True))
    g.ok(1, LE_SCAN_ENABLE, b"\x01\x00")
    seen = g.collect(1, lambda s: {0, 4} <= {r["type"] for r in s})
    assert {r["addr"] for r in seen} == {"c0:de:00:00:00:02"}
    assert [r["data"] for r in seen if r["type"] == 0][0] == b"\x02\x01\x06\x0b\x09line1-02xx"
    assert [r["data"] for r in seen if r["type"] == 4][0] == b"\x03\x03\x0f\x18"
    assert all(r["atype"] == 0 for r in seen)
    # Non-connectable advertising: event type 3, and no scan response.
    g.ok(2, LE_ADV_ENABLE, b"\x00")
    g.ok(2, LE_ADV_PARAMS, adv_params(typ=3, interval=0x20))
    g.ok(2, LE_ADV_ENABLE, b"\x01")
    seen = g.collect(1, lambda s: len([r for r in s if r["type"] == 3]) >= 4)
    after = [r["type"] for r in seen][[r["type"] for r in seen].index(3):]
    assert after == [3] * len(after)
    assert not [p for p in g.hci[2] if p[1] == 0x3E and p[3] == 0x02]


def test_silent_anchor_answers_nothing(sim, link):
    p = sim("--silent", "2")
    g = link(p.port)
    g.send(2, RESET)
    g.ok(1, RESET)  # the other anchors answer
    p.wait_for("anchor 2: hci 01 03 0c 00")
    assert g.quiet(2, 1.0) == []


def test_status_fault_answers_with_the_given_status(sim, link):
    g = link(sim("--status", "1:0x200C:0x0C", "--status", "2:0x1009:0x03").port)
    e = g.cmd(1, LE_SCAN_ENABLE, b"\x01\x00")
    assert e == bytes([0x04, 0x0E, 0x04, 0x01, 0x0C, 0x20, 0x0C])
    assert g.quiet(1, 0.3) == []  # scanning did not start
    e = g.cmd(2, READ_BD_ADDR)
    assert e[6] == 0x03 and len(e) == 3 + 3 + 7
    assert g.ok(2, RESET) == b"\x00"


def test_malformed_event_faults(sim, link):
    g = link(sim("--malformed", "1:length", "--malformed", "2:short,unknown", "--malformed", "3:reports").port)
    e = g.cmd(1, RESET)
    assert e[2] == len(e) - 3 + 1  # one more than follows
    g.send(2, READ_BD_ADDR)
    unknown = g.next(2)
    assert unknown[:2] == b"\x04\x55" and unknown[2] == len(unknown) - 3
    e = g.next(2)
    assert e == bytes([0x04, 0x0E, 0x04, 0x01, 0x09, 0x10, 0x00])  # status only, no address
    g.ok(3, LE_SCAN_PARAMS, scan_params())
    g.ok(3, LE_SCAN_ENABLE, b"\x01\x00")
    bad = 0
    for _ in range(6):
        p = g.next(3, lambda p: p[1] == 0x3E)
        assert p[2] == len(p) - 3  # the event length itself is right
        with pytest.raises((AssertionError, IndexError, struct.error)):
            parse_reports(p[3:])
        bad += 1
    assert bad == 6


def test_reply_to_the_nth_command_is_dropped(sim, link):
    p = sim("--drop-reply", "1:2")
    g = link(p.port)
    g.ok(1, RESET)
    g.send(1, READ_BD_ADDR)  # the second command: no reply
    assert g.quiet(1, 0.5) == []
    assert g.ok(1, READ_BD_ADDR)[1:] == bytes([0x01, 0x10, 0, 0, 0xde, 0xc0])  # the retry is answered
    p.wait_for("anchor 1: reply to command 2 dropped")


def flood_reports(g, anchor, n):
    seqs = []
    while len(seqs) < n:
        for r in g.reports(anchor):
            m = dict(ad_fields(r["data"]))[0xFF]
            assert m[:3] == bytes([0xFF, 0xFF, anchor]) and (r["type"], r["atype"]) == (3, 1)
            seqs.append(struct.unpack("<I", m[3:7])[0])
    return seqs


def test_flood_sends_numbered_reports_in_order(sim, link):
    g = link(sim("--flood", "--flood-per-event", "4", "--flood-anchors", "2", scenario="anchors: 2\n").port)
    g.ok(1, LE_SCAN_ENABLE, b"\x01\x00")
    g.ok(2, LE_SCAN_ENABLE, b"\x01\x00")
    seqs = flood_reports(g, 2, 4000)
    assert seqs == list(range(seqs[0], seqs[0] + len(seqs)))
    # The reply comes behind everything the flood already put in the socket
    # buffers, which takes this client a while to read on a busy machine.
    g.ok(2, LE_SCAN_ENABLE, b"\x00\x00", timeout=60)
    assert g.quiet(2, 0.3) == []
    assert g.quiet(1, 0.1) == []  # scanning, but anchor 1 does not flood
    g.ok(2, LE_SCAN_ENABLE, b"\x01\x00")  # numbering goes on
    assert flood_reports(g, 2, 1)[0] > seqs[-1]


def test_flood_at_a_fixed_rate(sim, link):
    g = link(sim("--flood-rate", "200", scenario="anchors: 1\n").port)
    g.ok(1, LE_SCAN_ENABLE, b"\x01\x00")
    seqs = flood_reports(g, 1, 100)
    assert seqs == list(range(seqs[0], seqs[0] + len(seqs)))
