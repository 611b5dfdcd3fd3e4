"""Tavik-Sim as a gateway sees it: a Python ryx client on TCP and UDP."""
import re
import signal
import socket
import time

import pytest

from conftest import binary
from ryxwire import cobs_decode, frame, unframe

class Client:
    """Cuts the stream at zero bytes; keeps good frames and counts bad ones."""

    def __init__(self):
        self.buf = b""
        self.frames = []
        self.bad = 0

    def feed(self, data):
        self.buf += data
        while b"\x00" in self.buf:
            block, self.buf = self.buf.split(b"\x00", 1)
            try:
                f = unframe(cobs_decode(block))
            except (ValueError, IndexError):
                f = None
            if f is None:
                self.bad += 1
            else:
                self.frames.append(f)


def read_until(sock, client, want, timeout=10.0):
    """Reads until `want(client)` holds; returns False on end of stream."""
    deadline = time.monotonic() + timeout
    while not want(client):
        left = deadline - time.monotonic()
        if left <= 0:
            pytest.fail(f"timed out; frames {client.frames}, bad {client.bad}")
        sock.settimeout(left)
        data = sock.recv(65536)
        if not data:
            return False
        client.feed(data)
    return True


def boots(client, text=b"boot"):
    return [f for f in client.frames if f[1] == 0x7F and f[2] == text]


# --- fixtures -----------------------------------------------------------------


@pytest.fixture
def sim(procs, tmp_path):
    def start(*args):
        p = procs([binary("Tavik-Sim"), "--tcp-port", "0", "--udp-port", "0", *args], tmp_path, name="sim")
        seen = p.wait_for("udp port ")
        m = re.search(r"tcp port (-?\d+), udp port (-?\d+)", seen)
        p.tcp, p.udp = int(m.group(1)), int(m.group(2))
        return p
    return start


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=10)


# --- tests --------------------------------------------------------------------


def test_each_anchor_sends_its_boot_text_on_connect(sim):
    p = sim("--anchors", "4", "--boot-text", "hello there")
    with connect(p.tcp) as s:
        c = Client()
        read_until(s, c, lambda c: len(c.frames) >= 4)
    assert c.bad == 0
    assert c.frames == [(ch, 0x7F, b"hello there") for ch in (0x06, 0x0B, 0x10, 0x15)]
    p.wait_for("gateway connected: tcp 127.0.0.1:")


def test_scenario_file_and_options(sim, tmp_path):
    sc = tmp_path / "sc.yaml"
    sc.write_text("anchors: 2\nboot_text: from-file\nfaults:\n  unexpected_type: 2\n")
    p = sim("--scenario", str(sc), "--boot-text", "from-cli")  # the option wins over the file
    with connect(p.tcp) as s:
        c = Client()
        read_until(s, c, lambda c: len(boots(c, b"from-cli")) == 2)
    assert c.frames[0] == (0x06, 0x02, b"unexpected")
    assert [f[0] for f in boots(c, b"from-cli")] == [0x06, 0x0B]


def test_opening_faults_then_good_frames(sim):
    p = sim("--garbage", "40", "--bad-crc", "2", "--empty-frames", "2", "--unexpected-type", "2",
            "--unknown-channel", "--oversize", "9000")
    with connect(p.tcp) as s:
        c = Client()
        read_until(s, c, lambda c: len(boots(c)) == 3)
    # garbage, two bad CRCs and two empty frames are bad; the rest decodes in order.
    assert c.bad == 5
    assert c.frames[0] == (0x06, 0x02, b"unexpected")
    assert c.frames[1][:2] == (0x15, 0x15)  # anchor 4 on a 3-anchor line
    assert c.frames[2][:2] == (0x06, 0x15) and len(c.frames[2][2]) == 9000
    assert [f[0] for f in c.frames[3:]] == [0x06, 0x0B, 0x10]


def test_split_writes_still_make_whole_frames(sim):
    p = sim("--split", "--bad-crc", "1")
    with connect(p.tcp) as s:
        c = Client()
        read_until(s, c, lambda c: len(boots(c)) == 3)
    assert c.bad == 1
    assert len(c.frames) == 3


def test_gateway_frames_reach_the_anchor_handlers(sim):
    p = sim("--verbose")
    with connect(p.tcp) as s:
        c = Client()
        read_until(s, c, lambda c: len(boots(c)) == 3)
        s.sendall(frame(0x0B, 0x15, bytes([0x01, 0x03, 0x0C, 0x00])))
        s.sendall(b"\x07\x01\x02\x00")                     # garbage frame
        s.sendall(frame(0x15, 0x15, b"\x01\x02"))         # no anchor 4
        s.sendall(frame(0x06, 0x02, b"\xab"))             # not an HCI frame
        wire = frame(0x10, 0x15, bytes([0x01, 0x01, 0x10, 0x00]))
        for i in range(len(wire)):                         # dribbled byte by byte
            s.sendall(wire[i:i + 1])
        p.wait_for("anchor 3: hci 01 01 10 00")
    out = p.stdout()
    assert "anchor 2: hci 01 03 0c 00\n" in out
    assert "rx tcp 127.0.0.1:" in out and "ch 0x0b (anchor 2) typ 0x15 (hci) payload: 01 03 0c 00\n" in out
    assert ": bad frame: " in out
    assert "frame for channel 0x15 with no anchor, dropped" in out
    assert "frame of type 0x02 for anchor 1, dropped" in out


def test_close_after_frames(sim):
    p = sim("--close-after", "2")
    with connect(p.tcp) as s:
        c = Client()
        read_until(s, c, lambda c: len(boots(c)) == 3)
        s.sendall(frame(0x06, 0x15, b"\x01\x03\x0c\x00") * 2)
        assert read_until(s, c, lambda c: False, timeout=10) is False
    p.wait_for("closing tcp 127.0.0.1:")


def test_close_on_request_and_reconnect(sim):
    p = sim()
    with connect(p.tcp) as s:
        c = Client()
        read_until(s, c, lambda c: len(boots(c)) == 3)
        p.signal(signal.SIGUSR1)
        assert read_until(s, c, lambda c: False, timeout=10) is False
    with connect(p.tcp) as s:
        c = Client()
        read_until(s, c, lambda c: len(boots(c)) == 3)


def test_udp_peer_gets_boot_texts_and_is_heard(sim):
    p = sim("--anchors", "2")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        u.connect(("127.0.0.1", p.udp))
        u.settimeout(10)
        u.send(frame(0x06, 0x15, bytes([0x01, 0x03, 0x0C, 0x00])))
        c = Client()
        while len(boots(c)) < 2:
            c.feed(u.recv(65536))
        p.wait_for("anchor 1: hci 01 03 0c 00")
    assert [f[0] for f in boots(c)] == [0x06, 0x0B]
    p.wait_for("gateway connected: udp 127.0.0.1:")


def test_interrupt_ends_with_status_0(sim):
    p = sim()
    p.signal(signal.SIGINT)
    assert p.wait() == 0
    assert "Tavik-Sim terminates" in p.stdout()
