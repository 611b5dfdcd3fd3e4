"""Tavik-Sim anchors as LE controllers with connections to virtual nodes: HCI
connection commands and events, ACL data with buffer accounting, and the
nodes' ATT servers, signaling and security manager, over the raw ryx wire."""
import collections
import re
import struct
import time

import pytest

from conftest import binary
from rig import SimControl
from ryxwire import frame
from test_sim_controller import Link, status_of

LE_CREATE_CONN, LE_CREATE_CONN_CANCEL, DISCONNECT, LE_CONN_UPDATE = 0x200D, 0x200E, 0x0406, 0x2013
READ_RSSI = 0x1405
SIM_SERVICE = "7a0c0001-5b1d-4e6a-9c3e-1f2d3c4b5a69"
SIM_LONG = "7a0c0003-5b1d-4e6a-9c3e-1f2d3c4b5a69"


def uuid128(text):
    return bytes.fromhex(text.replace("-", ""))[::-1]


SCENARIO = f"""
anchors: 2
controller:
  le_acl: {{length: 27, count: 4}}
nodes:
  - address: c1:00:00:00:00:01
    random: true
    interval_ms: 500
    name: thermo
    gatt:
      - uuid: "1800"
        characteristics: [{{uuid: 2a00, value: Thermo-1}}]
      - uuid: 180f
        characteristics: [{{uuid: 2a19, hex: "64", properties: [read, notify], notify_ms: 30}}]
      - uuid: {SIM_SERVICE}
        characteristics:
          - {{uuid: {SIM_LONG}, size: 120}}
          - {{uuid: 2a3d, value: hello, properties: [read, write]}}
          - {{uuid: 2a05, hex: aa, properties: [indicate], notify_ms: 30}}
  - address: d0:00:00:00:00:02
    name: plain
  - address: c1:00:00:00:00:03
    random: true
    connectable: false
  - address: c1:00:00:00:00:04
    random: true
    anchors: [2]
  - {{address: c1:00:00:00:00:10, random: true, faults: {{att_silent: true}}}}
  - {{address: c1:00:00:00:00:11, random: true, faults: {{malformed: true}}}}
  - {{address: c1:00:00:00:00:12, random: true, faults: {{oversize: true}}}}
  - {{address: c1:00:00:00:00:13, random: true, faults: {{disconnect_on_read: 2}}}}
  - {{address: c1:00:00:00:00:14, random: true, faults: {{signal_on_connect: true}}}}
"""


def create_params(addr, atype, filt=0, interval=6, latency=0, timeout=0x48):
    peer = bytes.fromhex(addr.replace(":", ""))[::-1]
    return struct.pack("<HHBB6sBHHHHHH", 4, 4, filt, atype, peer, 0, interval, interval, latency, timeout, 0, 0)


class Central(Link):
    """A host on the raw wire: sorts events, ACL data per link and completed
    packets, and sends ACL data within the announced buffers."""

    def __init__(self, port, size=27, count=4):
        super().__init__(port)
        self.size = size
        self.free = collections.defaultdict(lambda: count)
        self.events = collections.defaultdict(collections.deque)
        self.acl = collections.defaultdict(collections.deque)   # (anchor, handle) -> packets
        self.completed = collections.Counter()

    def _sort(self, anchor):
        q = self.hci[anchor]
        while q:
            p = q.popleft()
            if p[:2] == b"\x04\x13":
                assert p[2] == 1 + 4 * p[3], p.hex()
                for i in range(p[3]):
                    h, n = struct.unpack_from("<HH", p, 4 + 4 * i)
                    self.free[anchor] += n
                    self.completed[(anchor, h)] += n
            elif p[0] == 0x02:
                self.acl[(anchor, struct.unpack_from("<H", p, 1)[0] & 0x0FFF)].append(p)
            else:
                self.events[anchor].append(p)

    def until(self, anchor, cond, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            self._sort(anchor)
            r = cond()
            if r:
                return r
            if not self._pump(deadline) and time.monotonic() >= deadline:
                return None

    def event(self, anchor, want, timeout=10.0):
        def take():
            q = self.events[anchor]
            for i, p in enumerate(q):
                if want(p):
                    del q[i]
                    return p
        return self.until(anchor, take, timeout)

    def command(self, anchor, opcode, params=b""):
        self.send(anchor, opcode, params)
        e = self.event(anchor, lambda p: p[1] in (0x0E, 0x0F) and p[4 if p[1] == 0x0E else 5:][:2] ==
                       struct.pack("<H", opcode))
        assert e is not None, f"no reply to {opcode:#06x}"
        return e

    def connect(self, anchor, addr, atype):
        e = self.command(anchor, LE_CREATE_CONN, create_params(addr, atype))
        assert e == bytes([0x04, 0x0F, 0x04, 0x00, 0x01]) + struct.pack("<H", LE_CREATE_CONN), e.hex()
        cc = self.event(anchor, lambda p: p[1] == 0x3E and p[3] == 0x01)
        assert cc is not None, "no LE Connection Complete"
        assert cc[2] == 19 and cc[4] == 0 and cc[7] == 0, cc.hex()          # success, central
        assert cc[8] == atype & 1 and cc[9:15] == bytes.fromhex(addr.replace(":", ""))[::-1]
        assert struct.unpack_from("<HHHB", cc, 15) == (6, 0, 0x48, 0)
        return struct.unpack_from("<H", cc, 5)[0]

    def disconnect(self, anchor, handle):
        assert status_of(self.command(anchor, DISCONNECT, struct.pack("<HB", handle, 0x13))) == 0
        dc = self.event(anchor, lambda p: p[1] == 0x05)
        assert dc == b"\x04\x05\x04\x00" + struct.pack("<HB", handle, 0x16), dc

    def packets(self, anchor, handle, cid, payload, size=None):
        """The frame as ACL packets on the wire, cut to `size` data bytes."""
        data = struct.pack("<HH", len(payload), cid) + payload
        size = size or self.size
        out = []
        for i in range(0, len(data), size):
            chunk = data[i:i + size]
            pkt = struct.pack("<BHH", 0x02, handle | (0 if i == 0 else 1) << 12, len(chunk)) + chunk
            out.append(frame(5 * anchor + 1, 0x15, pkt))
        return out

    def send_frame(self, anchor, handle, cid, payload, size=None):
        """Sends the frame, each packet once a buffer is free."""
        for pkt in self.packets(anchor, handle, cid, payload, size):
            assert self.until(anchor, lambda: self.free[anchor] > 0), "no buffer came back"
            self.free[anchor] -= 1
            self.sock.sendall(pkt)

    def recv_frame(self, anchor, handle, timeout=10.0):
        """(cid, payload, packet sizes) of the next whole L2CAP frame on the link, or None."""
        q = self.acl[(anchor, handle)]
        if not self.until(anchor, lambda: q, timeout):
            return None
        pkts = [q.popleft()]
        assert pkts[0][2] >> 4 == 0b10, pkts[0].hex()                 # first automatically flushable
        data = bytearray(pkts[0][5:])
        want = 4 + struct.unpack_from("<H", data)[0]
        while len(data) < want:
            assert self.until(anchor, lambda: q, timeout), "frame not finished"
            pkts.append(q.popleft())
            assert pkts[-1][2] >> 4 == 0b01, pkts[-1].hex()           # continuing
            data += pkts[-1][5:]
        sizes = [len(p) - 5 for p in pkts]
        assert len(data) == want and max(sizes) <= self.size, sizes
        assert [struct.unpack_from("<H", p, 3)[0] for p in pkts] == sizes
        return struct.unpack_from("<H", data, 2)[0], bytes(data[4:]), sizes

    def att(self, anchor, handle, pdu, **kw):
        self.send_frame(anchor, handle, 4, pdu, **kw)
        got = self.recv_frame(anchor, handle)
        assert got is not None, f"no answer to {pdu.hex()}"
        assert got[0] == 4, got
        return got[1]


@pytest.fixture
def sim(procs, tmp_path):
    def start(scenario=SCENARIO, args=()):
        sc = tmp_path / "scenario.yaml"
        sc.write_text(scenario)
        p = procs([binary("Tavik-Sim"), "--scenario", str(sc), "--tcp-port", "0", "--udp-port", "-1", *args],
                  tmp_path, name="sim")
        m = re.search(r"tcp port (\d+), udp port -1, control port (-?\d+)", p.wait_for("udp port "))
        p.port, p.control = int(m.group(1)), int(m.group(2))
        return p
    return start


@pytest.fixture
def central():
    made = []

    def open_(port, **kw):
        made.append(Central(port, **kw))
        return made[-1]
    yield open_
    for c in made:
        c.close()


def test_connect_discover_read_subscribe_disconnect(sim, central):
    g = central(sim().port)
    h = g.connect(1, "c1:00:00:00:00:01", 1)
    assert 0x0001 <= h <= 0x0EFF
    # Our MTU 64, the node's 247: 64 it is.
    assert g.att(1, h, b"\x02\x40\x00") == b"\x03\xf7\x00"
    # Services: the two 16-bit ones first, then the 128-bit one alone.
    assert g.att(1, h, bytes.fromhex("100100ffff0028")) == bytes.fromhex("1106" "010003000018" "040007000f18")
    assert g.att(1, h, bytes.fromhex("100800ffff0028")) == bytes.fromhex("1114" "08000f00") + uuid128(SIM_SERVICE)
    assert g.att(1, h, bytes.fromhex("101000ffff0028")) == bytes.fromhex("0110" "1000" "0a")  # attribute not found
    assert g.att(1, h, bytes.fromhex("060100ffff0028" "0f18")) == bytes.fromhex("07" "04000700")
    # The device name, by type and by handle.
    assert g.att(1, h, bytes.fromhex("080100ffff002a")) == b"\x09\x0a\x03\x00Thermo-1"
    assert g.att(1, h, b"\x0a\x03\x00") == b"\x0bThermo-1"
    # The long value: a read brings MTU - 1 bytes in three packets, Read Blob the rest.
    g.send_frame(1, h, 4, b"\x0a\x0a\x00")
    cid, first, sizes = g.recv_frame(1, h)
    assert first == b"\x0b" + bytes(range(63)) and sizes == [27, 27, 14]
    assert g.att(1, h, b"\x0c\x0a\x00\x3f\x00") == b"\x0d" + bytes(range(63, 120))
    assert g.att(1, h, b"\x0c\x0a\x00\x78\x00") == b"\x0d"
    assert g.att(1, h, b"\x0c\x0a\x00\x79\x00") == bytes.fromhex("010c0a0007")  # invalid offset
    # A write that the host sends in three fragments is put together and kept.
    value = bytes(range(100, 150))
    assert g.att(1, h, b"\x12\x0c\x00" + value) == b"\x13"
    assert g.att(1, h, b"\x0a\x0c\x00") == b"\x0b" + value
    # Notifications every 30 ms once the CCCD says 01 00, none after 00 00.
    assert g.att(1, h, b"\x12\x07\x00\x01\x00") == b"\x13"
    for _ in range(3):
        assert g.recv_frame(1, h) == (4, b"\x1b\x06\x00\x64", [8])
    g.send_frame(1, h, 4, b"\x12\x07\x00\x00\x00")
    while True:  # notifications already on their way come first
        cid, pdu, _ = g.recv_frame(1, h)
        if pdu != b"\x1b\x06\x00\x64":
            break
    assert pdu == b"\x13"
    assert g.recv_frame(1, h, timeout=0.3) is None
    # Indications: the next waits for the confirmation of the one before.
    assert g.att(1, h, b"\x12\x07\x00\x02\x00") == bytes.fromhex("01120700fd")  # 2a19 only notifies
    assert g.att(1, h, b"\x12\x0f\x00\x02\x00") == b"\x13"
    for _ in range(2):
        assert g.recv_frame(1, h) == (4, b"\x1d\x0e\x00\xaa", [8])
        assert g.recv_frame(1, h, timeout=0.2) is None
        g.send_frame(1, h, 4, b"\x1e")
    assert g.recv_frame(1, h) == (4, b"\x1d\x0e\x00\xaa", [8])
    assert g.att(1, h, b"\x12\x0f\x00\x00\x00") == b"\x13"
    e = g.command(1, READ_RSSI, struct.pack("<H", h))
    assert e[6:9] == b"\x00" + struct.pack("<H", h) and struct.unpack("b", e[9:10])[0] < 0
    # Every packet the host sent is reported back, on this link.
    assert g.until(1, lambda: g.free[1] == 4)
    assert set(k for k in g.completed) == {(1, h)}
    g.disconnect(1, h)


def test_default_table_when_the_scenario_has_none(sim, central):
    g = central(sim().port)
    h = g.connect(1, "d0:00:00:00:00:02", 0)
    assert g.att(1, h, bytes.fromhex("080100ffff002a")) == b"\x09\x07\x03\x00plain"
    # As many as MTU 23 holds: five.
    assert g.att(1, h, bytes.fromhex("040100ffff")) == bytes.fromhex("0501" "01000028" "02000328" "0300002a"
                                                                      "04000328" "0500012a")
    # The long value of the simulator's own service needs Read Blob at MTU 23.
    handles = g.att(1, h, b"\x08\x01\x00\xff\xff" + uuid128(SIM_LONG))
    assert handles[:2] == b"\x09\x15"
    vh = struct.unpack_from("<H", handles, 2)[0]
    got = b""
    while True:
        part = g.att(1, h, b"\x0c" + struct.pack("<HH", vh, len(got)))[1:]
        got += part
        if len(part) < 22:
            break
    assert got == bytes(range(120))
    # The same node again while connected; then a second link to another node.
    assert status_of(g.command(1, LE_CREATE_CONN, create_params("d0:00:00:00:00:02", 0))) == 0x0B
    h2 = g.connect(1, "c1:00:00:00:00:01", 1)
    assert h2 != h
    g.disconnect(1, h)
    assert g.att(1, h2, b"\x0a\x03\x00") == b"\x0bThermo-1"
    g.disconnect(1, h2)


@pytest.mark.parametrize("anchor,addr,atype,filt", [
    (1, "c1:00:00:00:00:99", 1, 0),   # nobody there
    (1, "c1:00:00:00:00:01", 0, 0),   # random node asked for as public
    (1, "d0:00:00:00:00:02", 1, 0),   # public node asked for as random
    (1, "c1:00:00:00:00:03", 1, 0),   # not connectable
    (1, "c1:00:00:00:00:04", 1, 0),   # heard by anchor 2 only
    (1, "c1:00:00:00:00:01", 1, 1),   # accept list, which is empty
])
def test_connection_to_an_absent_node_waits_for_its_cancel(sim, central, anchor, addr, atype, filt):
    p = sim()
    g = central(p.port)
    e = g.command(anchor, LE_CREATE_CONN, create_params(addr, atype, filt=filt))
    assert status_of(e) == 0 and e[1] == 0x0F
    p.wait_for(f"anchor {anchor}: connecting to {addr} (no such node in range, waiting for a cancel)")
    assert status_of(g.command(anchor, LE_CREATE_CONN, create_params(addr, atype))) == 0x0C  # one at a time
    assert g.command(anchor, LE_CREATE_CONN_CANCEL) == b"\x04\x0e\x04\x01\x0e\x20\x00"
    cc = g.event(anchor, lambda p: p[1] == 0x3E)
    assert cc == b"\x04\x3e\x13\x01\x02" + bytes(17)  # Unknown Connection Identifier
    assert status_of(g.command(anchor, LE_CREATE_CONN_CANCEL)) == 0x0C


def test_connection_commands_check_their_parameters(sim, central):
    g = central(sim().port)
    for params, st in [
        (create_params("c1:00:00:00:00:01", 1, interval=5), 0x12),           # interval below 7.5 ms
        (create_params("c1:00:00:00:00:01", 1, timeout=0x09), 0x12),         # supervision timeout below 100 ms
        (create_params("c1:00:00:00:00:01", 1, interval=0x50, timeout=0x14), 0x12),  # shorter than two intervals
        (create_params("c1:00:00:00:00:01", 4), 0x12),                        # no such address type
    ]:
        assert status_of(g.command(1, LE_CREATE_CONN, params)) == st
    h = g.connect(2, "c1:00:00:00:00:04", 3)  # asked for by its identity type: reported as random
    assert status_of(g.command(2, DISCONNECT, struct.pack("<HB", h + 1, 0x13))) == 0x02
    assert status_of(g.command(2, DISCONNECT, struct.pack("<HB", h, 0x16))) == 0x12  # not a reason a host gives
    g.event(2, lambda p: False, timeout=0.1)
    assert not [p for p in g.events[2] if p[1] == 0x05]
    e = g.command(2, LE_CONN_UPDATE, struct.pack("<HHHHHHH", h, 24, 40, 0, 500, 0, 0))
    assert status_of(e) == 0 and e[1] == 0x0F
    assert g.event(2, lambda p: p[1] == 0x3E and p[3] == 0x03) == b"\x04\x3e\x0a\x03\x00" + struct.pack(
        "<HHHH", h, 40, 0, 500)
    g.disconnect(2, h)
    assert status_of(g.command(2, DISCONNECT, struct.pack("<HB", h, 0x13))) == 0x02


ONE_BUFFER = """
anchors: 1
controller:
  le_acl: {length: 27, count: 1}
  complete_ms: 300
nodes:
  - address: d0:00:00:00:00:02
    name: a-node-with-a-longer-name
"""


def test_buffer_count_of_one_is_honoured(sim, central):
    p = sim(ONE_BUFFER)
    g = central(p.port, count=1)
    h = g.connect(1, "d0:00:00:00:00:02", 0)
    # A host that waits for each completion is never out of line, even with
    # a request in several fragments.
    assert g.att(1, h, b"\x02\xf7\x00") == b"\x03\xf7\x00"
    find = b"\x06\x01\x00\xff\xff\x00\x28" + uuid128(SIM_SERVICE)
    assert g.att(1, h, find, size=5) == b"\x07\x0a\x00\x0e\x00"
    assert g.att(1, h, bytes.fromhex("080100ffff002a")) == b"\x09\x1b\x03\x00a-node-with-a-longer-name"
    assert g.until(1, lambda: g.free[1] == 1)
    assert g.completed[(1, h)] == 1 + 6 + 1
    assert "violation" not in p.stdout()
    # One packet more than announced, in one write without waiting: the second is refused.
    g.sock.sendall(b"".join(g.packets(1, h, 4, b"\x0a\x03\x00") * 2))
    g.free[1] -= 1  # and the refused one is never reported
    p.wait_for("anchor 1: acl violation: packet with all 1 announced buffers in use, dropped")
    assert g.recv_frame(1, h)[1].startswith(b"\x0ba-node")  # the one taken is answered
    assert g.until(1, lambda: g.free[1] == 1)
    # Data longer than the announced length is refused too.
    g.send_frame(1, h, 4, b"\x0a\x03\x00" + bytes(25), size=32)
    p.wait_for("anchor 1: acl violation: 32 data bytes, more than the announced 27, dropped")


def test_node_that_never_answers_att(sim, central):
    p = sim()
    g = central(p.port)
    h = g.connect(1, "c1:00:00:00:00:10", 1)
    g.send_frame(1, h, 4, b"\x0a\x03\x00")
    p.wait_for(f"anchor 1: link 0x{h:04x} to c1:00:00:00:00:10: att silent, 0a 03 00 not answered")
    assert g.recv_frame(1, h, timeout=0.3) is None
    g.disconnect(1, h)  # the link itself still works


@pytest.mark.parametrize("addr,want", [
    ("c1:00:00:00:00:11", lambda pdu: pdu == b"\x03\xf7"),                          # last byte lost
    ("c1:00:00:00:00:12", lambda pdu: pdu[:3] == b"\x03\xf7\x00" and len(pdu) == 74),  # past our MTU 64
])
def test_node_that_sends_a_bad_pdu(sim, central, addr, want):
    g = central(sim().port)
    h = g.connect(1, addr, 1)
    assert want(g.att(1, h, b"\x02\x40\x00"))
    g.disconnect(1, h)


def test_node_that_hangs_up_in_the_middle_of_a_read(sim, central):
    g = central(sim().port)
    h = g.connect(1, "c1:00:00:00:00:13", 1)
    vh = struct.unpack_from("<H", g.att(1, h, b"\x08\x01\x00\xff\xff" + uuid128(SIM_LONG)), 2)[0]
    assert g.att(1, h, b"\x0a" + struct.pack("<H", vh)) == b"\x0b" + bytes(range(22))
    g.send_frame(1, h, 4, b"\x0c" + struct.pack("<HH", vh, 22))
    dc = g.event(1, lambda p: p[1] == 0x05)
    assert dc == b"\x04\x05\x04\x00" + struct.pack("<HB", h, 0x13)  # Remote User Terminated Connection
    assert not g.acl[(1, h)]
    assert status_of(g.command(1, DISCONNECT, struct.pack("<HB", h, 0x13))) == 0x02


def test_node_that_asks_for_parameters_and_pairing(sim, central):
    p = sim()
    g = central(p.port)
    h = g.connect(1, "c1:00:00:00:00:14", 1)
    assert g.recv_frame(1, h) == (5, bytes.fromhex("12010800180028000000f401"), [16])
    assert g.recv_frame(1, h) == (6, bytes.fromhex("01030001100707"), [11])
    # What the gateway would answer reaches the node.
    g.send_frame(1, h, 5, bytes.fromhex("130102000000"))
    g.send_frame(1, h, 6, b"\x05\x05")
    name = f"anchor 1: link 0x{h:04x} to c1:00:00:00:00:14"
    p.wait_for(f"{name}: signaling 13 01 02 00 00 00")
    p.wait_for(f"{name}: smp 05 05")
    # A request the node does not take is rejected; a pairing request refused.
    g.send_frame(1, h, 5, bytes.fromhex("0607040004000400"))
    assert g.recv_frame(1, h) == (5, bytes.fromhex("010702000000"), [10])
    g.send_frame(1, h, 6, bytes.fromhex("01030001100707"))
    assert g.recv_frame(1, h) == (6, b"\x05\x05", [6])
    g.disconnect(1, h)


def test_link_faults_switched_on_the_control_port(sim, central):
    p = sim(args=("--control-port", "0"))
    c = SimControl(p.control)
    usage = "error: usage: node ADDR att-silent|malformed|oversize|signal-on-connect|disconnect-on-read N|off"
    for cmd, answer in [
        ("node d0:00:00:00:00:09 att-silent", "error: no node d0:00:00:00:00:09"),
        ("node d0:00 att-silent", 'error: bad address "d0:00"'),
        ("node d0:00:00:00:00:02 fly", usage),
        ("node d0:00:00:00:00:02", usage),
        ("node d0:00:00:00:00:02 disconnect-on-read", usage),
        ("node d0:00:00:00:00:02 att-silent 3", usage),
        ("node d0:00:00:00:00:02 disconnect-on-read x", 'error: bad number "x"'),
    ]:
        assert c.send(cmd) == answer, cmd
    g = central(p.port)
    h = g.connect(1, "d0:00:00:00:00:02", 0)
    assert g.att(1, h, b"\x0a\x03\x00") == b"\x0bplain"  # none of the bad commands took
    assert c.send("node D0:00:00:00:00:02 att-silent") == "ok"
    g.send_frame(1, h, 4, b"\x0a\x03\x00")
    p.wait_for(f"anchor 1: link 0x{h:04x} to d0:00:00:00:00:02: att silent, 0a 03 00 not answered")
    assert c.send("node d0:00:00:00:00:02 off") == "ok"
    assert g.att(1, h, b"\x0a\x03\x00") == b"\x0bplain"
    assert c.send("node d0:00:00:00:00:02 disconnect-on-read 1") == "ok"
    g.send_frame(1, h, 4, b"\x0a\x03\x00")
    assert g.event(1, lambda e: e[1] == 0x05) == b"\x04\x05\x04\x00" + struct.pack("<HB", h, 0x13)
    assert c.send("node d0:00:00:00:00:02 off") == "ok"
    assert c.send("node d0:00:00:00:00:02 signal-on-connect") == "ok"
    h = g.connect(1, "d0:00:00:00:00:02", 0)
    assert [g.recv_frame(1, h)[0] for _ in range(2)] == [5, 6]
    assert g.att(1, h, b"\x0a\x03\x00") == b"\x0bplain"
    c.close()
