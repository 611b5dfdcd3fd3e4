"""Hostile line input against the real gateway: a bridge that sends malformed
HCI packets on every anchor, a bridge that sends only random bytes, and anchor
texts with control characters. Each costs at most a few diagnostic lines a
second; no anchor stops scanning, the healthy line beside it loses nothing,
and the process comes back to its baseline."""
import collections
import os
import re
import socket
import threading
import time

from conftest import wait_port
from rig import (Gate, StreamClient, back_to_baseline, figures, flood_seq, gateway, parse,  # noqa: F401 (fixtures)
                 sim)
from ryxwire import frame

# Two nodes every anchor hears, so each hostile anchor yields records.
NODES = """
nodes:
  - address: d0:00:00:00:00:01
    interval_ms: 20
    flags: true
  - address: d0:00:00:00:00:02
    interval_ms: 20
    scan_response:
      name: Node-2
"""

# HCI packets an anchor might send broken: empty, cut at every header, with a
# length byte at odds with the size, an unknown indicator.
MALFORMED = [
    b"",
    b"\x00",
    b"\x07\xab",
    b"\x04",
    b"\x04\x3e",
    b"\x04\x3e\x00",                  # LE meta without a subevent
    b"\x04\x3e\x01\x02",              # advertising report: code only
    b"\x04\x3e\x03\x02\x01\x00",      # advertising report: layout short
    b"\x04\x3e\x03\x01\x00\x40",      # connection complete: short
    b"\x04\x0e\x02\x01\x00",          # command complete: short
    b"\x04\x0e\x00",
    b"\x04\x0f\x03\x00\x01\x03",      # command status: short
    b"\x04\x0e\x09\x01\x03",          # length byte larger than the event
    b"\x04\x05\x00\x00\x40",          # length byte smaller than the event
    b"\x04\x13\x03\x02\x40\x00",      # packet counts: count at odds with size
    b"\x02",
    b"\x02\x41\x00\x05",              # ACL header cut
    b"\x02\x41\x00\x09\x00\x01",      # ACL data cut
]


class Injector:
    """A relay between the gateway and a bridge that passes the bridge's bytes
    on whole frames at a time, so that frames of its own can be put between
    them."""

    def __init__(self, target_port):
        self.target = target_port
        self.lsock = socket.create_server(("127.0.0.1", 0))
        self.port = self.lsock.getsockname()[1]
        self.lock = threading.Lock()
        self.gw = None
        self.socks = []
        self.ready = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        c, _ = self.lsock.accept()
        s = socket.create_connection(("127.0.0.1", self.target))
        self.gw = c
        self.socks += [c, s]
        self.ready.set()
        threading.Thread(target=self._up, args=(c, s), daemon=True).start()
        threading.Thread(target=self._down, args=(s, c), daemon=True).start()

    @staticmethod
    def _up(a, b):
        try:
            while d := a.recv(1 << 16):
                b.sendall(d)
        except OSError:
            pass

    def _down(self, a, b):
        held = b""
        try:
            while d := a.recv(1 << 16):
                held += d
                cut = held.rfind(b"\x00") + 1
                if cut:
                    with self.lock:
                        b.sendall(held[:cut])
                    held = held[cut:]
        except OSError:
            pass

    def inject(self, data):
        assert self.ready.wait(10)
        with self.lock:
            self.gw.sendall(data)

    def close(self):
        self.lsock.close()
        for s in self.socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


class NoiseBridge:
    """A bridge that sends nothing but random bytes, as fast as it is read,
    and ignores what it is sent."""

    def __init__(self):
        self.lsock = socket.create_server(("127.0.0.1", 0))
        self.port = self.lsock.getsockname()[1]
        self.stop = threading.Event()
        self.sent = 0
        self.conns = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        c, _ = self.lsock.accept()
        self.conns.append(c)
        threading.Thread(target=self._drain, args=(c,), daemon=True).start()
        try:
            while not self.stop.is_set():
                c.sendall(os.urandom(1 << 14))
                self.sent += 1 << 14
        except OSError:
            pass
        # A shutdown, so that the reader blocked on the socket lets it go.
        try:
            c.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        c.close()

    @staticmethod
    def _drain(c):
        try:
            while c.recv(1 << 16):
                pass
        except OSError:
            pass

    def close(self):
        self.stop.set()
        self.lsock.close()


def per_anchor(lines):
    out = collections.defaultdict(list)
    for l in lines:
        out[parse(l).anchor].append(l)
    return out


def flood_is_whole(lines, line):
    """Every flood record of `line`'s anchors, in order and without a gap."""
    seqs = collections.defaultdict(list)
    for l in lines:
        r = parse(l)
        if r.anchor.startswith(line + "-"):
            n, seq = flood_seq(r)
            assert r.anchor.endswith("-%02d" % n), r
            seqs[r.anchor].append(seq)
    for anchor, s in seqs.items():
        assert s == list(range(s[0], s[0] + len(s))), anchor
    return seqs


def test_malformed_hci_packets_on_every_anchor_cost_no_anchor(sim, gateway):
    good = sim("--flood-rate", "300", scenario="anchors: 2\n")
    bad = sim(scenario="anchors: 4\n" + NODES)
    relay = Injector(bad.port)
    g = gateway({"good": {"url": f"127.0.0.1:{good.port}", "anchors": 2, "scan": True},
                 "bad": {"url": f"127.0.0.1:{relay.port}", "anchors": 4, "scan": True}})
    try:
        g.up()
        c = StreamClient(g.scan)
        hostile = [f"bad-{n:02d}" for n in range(1, 5)]
        everyone = hostile + ["good-01", "good-02"]
        lines = c.lines_until(lambda ls: all(len(per_anchor(ls)[a]) >= 20 for a in everyone), timeout=30)
        base = figures(g.proc.p.pid)

        # Every kind, on every anchor's channel, a few times over.
        burst = b"".join(frame(5 * n + 1, 0x15, p) for _ in range(3) for n in range(1, 5) for p in MALFORMED)
        relay.inject(burst)
        # The anchors handled them: reported (within the line's budget)...
        g.proc.wait_for("skt: ", stream="stderr")
        g.proc.wait_for("line bad: ", stream="stderr", timeout=15)  # "N more suppressed"
        mark = len(lines)
        # ...and every one of them still scans.
        lines = c.lines_until(lambda ls: all(len(per_anchor(ls[mark:])[a]) >= 40 for a in hostile), timeout=30)
        # The healthy line went on without a gap throughout.
        lines = c.lines_until(lambda ls: sum(parse(l).anchor.startswith("good-") for l in ls[mark:]) >= 600)
        seqs = flood_is_whole(lines, "good")
        assert set(seqs) == {"good-01", "good-02"}

        assert g.proc.p.poll() is None
        out, err = g.proc.stdout(), g.proc.stderr()
        assert "reader ended" not in out
        assert "client connection closed!" not in err
        # At most ten reports a second reach the log.
        reports = err.count("skt: ")
        assert reports < len(MALFORMED) * 4 * 3, reports
        back_to_baseline(g.proc, base)
    finally:
        relay.close()


def test_a_random_byte_bridge_costs_a_few_lines_a_second(sim, gateway):
    good = sim("--flood-rate", "300", scenario="anchors: 2\n")
    noise = NoiseBridge()
    # Under AddressSanitizer freed memory is held in a quarantine (256 MB by
    # default) that a stream of bad frames fills; a small one keeps the
    # resident figure about the program's own memory.
    asan = os.environ.get("ASAN_OPTIONS", "")
    g = gateway({"good": {"url": f"127.0.0.1:{good.port}", "anchors": 2, "scan": True},
                 "noise": {"url": f"127.0.0.1:{noise.port}", "anchors": 2, "scan": True}},
                setup_timeout_ms=500, env_extra={"ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=4"})
    try:
        g.up()
        c = StreamClient(g.scan)
        lines = c.lines_until(lambda ls: sum(parse(l).anchor.startswith("good-") for l in ls) >= 200)
        base = figures(g.proc.p.pid)
        out0 = os.path.getsize(g.proc.out_path)
        dumps0 = g.proc.stdout().count("\tCobsDecode packet:")
        sent0, t0 = noise.sent, time.monotonic()
        # A stretch of noise, measured by the healthy line's progress (about
        # three seconds of records).
        mark = len(lines)
        lines = c.lines_until(lambda ls: len(ls) - mark >= 1800, timeout=60)
        elapsed = time.monotonic() - t0
        assert noise.sent - sent0 > 1 << 20, "the bridge did not get its noise out"
        grown = os.path.getsize(g.proc.out_path) - out0
        dumps = g.proc.stdout().count("\tCobsDecode packet:") - dumps0
        # Ten reports a window, and the windows that the stretch touches.
        assert dumps <= 10 * (elapsed + 2), (dumps, elapsed)
        # A report shows at most two frames' bytes in hexadecimal.
        assert grown <= dumps * 2 * (2 * 8192 + 32) + 4096, (grown, dumps)
        assert grown < 1 << 20, grown
        assert re.search(r"line noise: \d+ more suppressed", g.proc.stderr())
        # The healthy line lost nothing.
        assert set(flood_is_whole(lines, "good")) == {"good-01", "good-02"}
        back_to_baseline(g.proc, base)
    finally:
        noise.close()
    g.proc.wait_for("client connection closed!", stream="stderr")
    assert g.proc.p.poll() is None


def test_an_anchor_text_with_control_characters_is_one_escaped_line(sim, gateway):
    text = "first\nsecond\r\x1b[2Jthird\x07"
    s = sim("--boot-text", text, scenario="anchors: 2\n")
    gate = Gate(s.port)
    g = gateway({"line1": {"url": f"127.0.0.1:{gate.port}", "anchors": 2}})
    try:
        g.proc.wait_for("\nError server listen to port")
        wait_port(g.error)
        errs = StreamClient(g.error)
        g.proc.wait_for("Got incoming Error Server connection from: " + errs.local)
        gate.opened.set()
        g.up()
        lines = errs.lines_until(lambda ls: len(ls) >= 2)
        want = r"first\nsecond\r\x1b[2Jthird\x07"
        pat = re.compile(r"^\d{13}: Anchor:  ([12]) says: (.*)$")
        got = sorted((m.group(1), m.group(2)) for m in map(pat.match, lines) if m)
        assert got == [("1", want), ("2", want)], lines
        # Two messages, two lines, nothing raw.
        assert errs.buf.count(b"\n") == 2
        assert b"\x1b" not in errs.buf and b"\r" not in errs.buf and b"\x07" not in errs.buf
        assert g.proc.p.poll() is None
    finally:
        gate.close()
