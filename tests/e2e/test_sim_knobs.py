"""Tavik-Sim's control port: faults switched while gateways are connected."""
import re
import socket
import time

from conftest import binary
from rig import SimControl, sim, sim_control  # noqa: F401 (fixtures)
from ryxwire import cobs_decode, frame, unframe
from test_sim_controller import LE_SCAN_ENABLE, READ_BD_ADDR, RESET, Link, ad_fields

SCAN_ON, SCAN_OFF = b"\x01\x00", b"\x00\x00"
NODE = "d0:00:00:00:00:01"

# A node every anchor hears, and flood reports on top: both report paths.
REPORTS_SCENARIO = f"""
anchors: 3
nodes:
  - address: {NODE}
    interval_ms: 20
    name: near
"""


def eof(sock, timeout=30.0):
    """Reads until the peer's orderly close; a reset fails (recv raises)."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        assert left > 0, "no end of stream"
        sock.settimeout(left)
        if not sock.recv(1 << 16):
            return


def send_queue(local, remote):
    """Bytes queued for sending on the loopback TCP socket local -> remote port."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == local and int(fields[2].split(":")[1], 16) == remote:
                return int(fields[4].split(":")[0], 16)
    return 0


def blocked_sender(local, remote, timeout=30.0):
    """Waits until the sender's queue is full: it has stopped growing while the
    sender writes as fast as it can."""
    deadline, last, still = time.monotonic() + timeout, -1, 0
    while still < 5:
        q = send_queue(local, remote)
        still = still + 1 if q == last and q > 0 else 0
        last = q
        assert time.monotonic() < deadline, f"send queue never filled ({q} bytes)"
        time.sleep(0.05)


def wait_status(p, pattern, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        a = p.command("status")
        if re.fullmatch(pattern, a):
            return a
        assert time.monotonic() < deadline, f"status stayed {a!r}, wanted {pattern!r}"
        time.sleep(0.02)


def kinds(reports):
    """'node' and 'flood' for the reports seen."""
    out = set()
    for r in reports:
        if r["addr"] == NODE:
            out.add("node")
        elif dict(ad_fields(r["data"])).get(0xFF, b"")[:2] == b"\xff\xff":
            out.add("flood")
    return out


def both_kinds(g, anchor):
    g.collect(anchor, lambda s: kinds(s) == {"node", "flood"}, timeout=30)


def report_events(g, anchor):
    return [q for q in g.hci[anchor] if q[1] == 0x3E and q[3] == 0x02]


# --- drop ---------------------------------------------------------------------------------


def test_drop_closes_every_connection_with_a_fin_and_new_ones_are_served(sim):
    p = sim("--control-port", "0", "--flood", "--flood-anchors", "1")
    idle = Link(p.port)
    idle.ok(2, RESET)
    # A gateway that reads nothing while anchor 1 floods it: the simulator's
    # writer sits blocked in a full socket when the drop comes.
    stalled = socket.socket()
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.connect(("127.0.0.1", p.port))
    stalled.sendall(frame(6, 0x15, bytes([0x01, LE_SCAN_ENABLE & 0xFF, LE_SCAN_ENABLE >> 8, 2]) + SCAN_ON))
    blocked_sender(p.port, stalled.getsockname()[1])
    wait_status(p, r"ok sessions=2 .*")

    assert p.command("drop") == "ok 2"
    assert p.command("status").startswith("ok sessions=0 ")
    eof(idle.sock)
    eof(stalled)
    stalled.close()

    fresh = Link(p.port)
    assert fresh.ok(2, READ_BD_ADDR)[1:] == bytes([0x02, 0, 0, 0, 0xde, 0xc0])
    assert fresh.texts[1] == [b"boot"]
    assert p.command("drop") == "ok 1"
    eof(fresh.sock)


# --- refuse -------------------------------------------------------------------------------


def served(port, timeout=10.0):
    """Connects once: True when boot texts come, False when the simulator hangs up at once."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        return bool(s.recv(1 << 16))


def test_refuse_turns_new_gateways_away_for_a_while(sim):
    p = sim("--control-port", "0")
    held = Link(p.port)
    held.ok(1, RESET)
    assert p.command("refuse 600000") == "ok"
    assert not served(p.port)
    p.wait_for("gateway refused: tcp 127.0.0.1:")
    held.ok(1, READ_BD_ADDR)  # the connected gateway is left alone
    assert p.command("status") == "ok sessions=1 refusing=1 silent= deaf="

    assert p.command("refuse 0") == "ok"
    assert served(p.port)

    # A short refusal ends by itself.
    assert p.command("refuse 300") == "ok"
    deadline = time.monotonic() + 30
    while not served(p.port):
        assert time.monotonic() < deadline, "still refused"
    wait_status(p, r"ok sessions=\d refusing=0 silent= deaf=")


def reply(u):
    """Waits for a Command Complete among the datagrams of a UDP peer."""
    while True:
        f = unframe(cobs_decode(u.recv(1 << 16)[:-1]))
        if f and f[1] == 0x15 and f[2][1] == 0x0E:
            return f


def test_refuse_ignores_udp_peers_without_a_session(sim):
    p = sim("--control-port", "0", udp=True)
    known = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    reset = frame(6, 0x15, bytes([0x01, 0x03, 0x0C, 0x00]))
    try:
        for u in (known, stranger):
            u.connect(("127.0.0.1", p.port))
            u.settimeout(30)
        known.send(reset)
        reply(known)  # its session is up
        assert p.command("refuse 600000") == "ok"
        stranger.send(reset)
        p.wait_for("gateway refused: udp 127.0.0.1:%d" % stranger.getsockname()[1])
        known.send(reset)  # a peer with a session is still served
        reply(known)
        assert p.command("status") == "ok sessions=1 refusing=1 silent= deaf="
        assert p.command("refuse 0") == "ok"
        stranger.send(reset)
        assert stranger.recv(1 << 16)
        assert p.command("status").startswith("ok sessions=2 ")
    finally:
        known.close()
        stranger.close()


# --- silence -------------------------------------------------------------------------------


def test_silence_stops_one_anchors_reports_until_a_reset_or_off(sim):
    p = sim("--control-port", "0", "--flood-rate", "200", scenario=REPORTS_SCENARIO)
    g = Link(p.port)
    for a in (1, 2, 3):
        g.ok(a, LE_SCAN_ENABLE, SCAN_ON)
        both_kinds(g, a)

    def silent_while_siblings_report():
        # The anchor answers a command given after the knob, so every report
        # it sent before is ahead of that reply and dropped with it.
        g.ok(2, READ_BD_ADDR)
        for a in (1, 3):
            both_kinds(g, a)
        assert report_events(g, 2) == []

    assert p.command("silence 2") == "ok"
    silent_while_siblings_report()
    g.ok(2, LE_SCAN_ENABLE, SCAN_OFF)  # scanning again is not a reset
    g.ok(2, LE_SCAN_ENABLE, SCAN_ON)
    silent_while_siblings_report()
    assert p.command("status") == "ok sessions=1 refusing=0 silent=2 deaf="

    g.ok(2, RESET)
    assert p.command("status") == "ok sessions=1 refusing=0 silent= deaf="
    g.ok(2, LE_SCAN_ENABLE, SCAN_ON)  # the reset ended scanning
    both_kinds(g, 2)

    assert p.command("silence 2") == "ok"
    silent_while_siblings_report()
    assert p.command("silence 2 off") == "ok"
    both_kinds(g, 2)


# --- deaf ---------------------------------------------------------------------------------


def test_deaf_anchor_answers_nothing_for_a_while_and_reports_go_on(sim):
    p = sim("--control-port", "0", "--flood-rate", "200", scenario="anchors: 3\n")
    g = Link(p.port)
    g.ok(2, LE_SCAN_ENABLE, SCAN_ON)
    assert p.command("deaf 2 600000") == "ok"
    g.send(2, READ_BD_ADDR)
    g.send(2, RESET)
    # Frames are handled in arrival order: anchor 2's replies would be ahead of these.
    g.ok(1, READ_BD_ADDR)
    g.ok(3, READ_BD_ADDR)
    assert [q for q in g.hci[2] if q[1] in (0x0E, 0x0F)] == []
    # Still scanning (the unanswered Reset did nothing), reports keep coming.
    g.collect(2, lambda s: len(s) >= 20, timeout=30)
    assert p.command("status") == "ok sessions=1 refusing=0 silent= deaf=2"

    assert p.command("deaf 2 0") == "ok"
    g.ok(2, READ_BD_ADDR)

    assert p.command("deaf 2 300") == "ok"
    deadline = time.monotonic() + 30
    while True:
        g.send(2, READ_BD_ADDR)
        if g.next(2, lambda q: q[1] == 0x0E, timeout=0.5) is not None:
            break
        assert time.monotonic() < deadline, "anchor 2 stayed deaf"
    assert p.command("status") == "ok sessions=1 refusing=0 silent= deaf="


# --- reboot -------------------------------------------------------------------------------


def test_rebooted_anchor_sends_its_boot_text_again_and_forgets_its_settings(sim):
    p = sim("--control-port", "0", "--flood-rate", "200", scenario="anchors: 3\n")
    g = Link(p.port)
    for n in (1, 2):
        g.ok(n, LE_SCAN_ENABLE, SCAN_ON)
    g.collect(2, lambda s: len(s) >= 5, timeout=30)
    set_random = (0x2005, bytes([1, 2, 3, 4, 5, 0xC6]))
    assert g.cmd(2, *set_random)[6] == 0x0C  # refused while scanning
    assert g.texts[2] == [b"boot"]

    assert p.command("reboot 2") == "ok 1"
    # The boot text comes before any later reply; scanning is off, so the address may change.
    assert g.ok(2, *set_random) == b"\x00"
    assert g.texts[2] == [b"boot", b"boot"]
    assert g.texts[1] == [b"boot"] and g.texts[3] == [b"boot"]
    assert g.cmd(1, *set_random)[6] == 0x0C  # anchor 1 still scans
    g.collect(1, lambda s: len(s) >= 5, timeout=30)


# --- bad input ----------------------------------------------------------------------------


def test_bad_commands_get_an_error_and_change_nothing(sim, procs, tmp_path):
    p = sim(scenario="anchors: 3\ncontrol_port: 0\n")
    c = SimControl(p.control)
    assert c.send("silence 3") == "ok"  # the last anchor
    assert c.send("deaf 1 600000") == "ok"
    bad = ["", "   ", "bogus", "DROP", "drop now", "status now",
           "refuse", "refuse 1 2", "refuse -5", "refuse +5", "refuse 1.5", "refuse 0x10", "refuse abc",
           "refuse 1000000001", "refuse 99999999999999999999",
           "silence", "silence 0", "silence 4", "silence x", "silence 2 on", "silence 2 off now",
           "deaf 2", "deaf 0 10", "deaf 4 10", "deaf 2 -1", "deaf 2 x",
           "reboot", "reboot 0", "reboot 4", "reboot 2 now",
           "x" * 5000]
    for text in bad:
        a = c.send(text)
        assert a.startswith("error: "), (text[:20], a)
    assert c.send("status") == "ok sessions=0 refusing=0 silent=3 deaf=1"

    # Bytes that are not UTF-8 are answered with escapes, and the simulator goes on.
    for line, want in [(b"node \xf2 off", r'error: bad address "\xf2"'),
                       (b"central d0:00:00:00:00:0\xc3", r'error: bad address "d0:00:00:00:00:0\xc3"'),
                       (b"refuse 1\xe2\x82", r'error: bad number "1\xe2\x82"'),
                       (b"deaf 1 \"\\\xff", r'error: bad number "\"\\\xff"'),
                       (b"\xf2", r'error: unknown command "\xf2" (drop, refuse, silence, deaf, hold-completions, reboot, node, central, status)')]:
        assert c.send(line) == want, line
    assert c.send("status") == "ok sessions=0 refusing=0 silent=3 deaf=1"

    # A control client that leaves mid-line costs nothing.
    with socket.create_connection(("127.0.0.1", p.control)) as gone:
        gone.sendall(b"silence 2")
    assert c.send("silence 3 off\r") == "ok"  # a CR before the line feed is fine
    assert sim_control(p.control, "status") == "ok sessions=0 refusing=0 silent= deaf=1"
    assert p.p.poll() is None

    # A bad port number stops the simulator at start.
    q = procs([binary("Tavik-Sim"), "--tcp-port", "0", "--control-port", "65536"], tmp_path, name="badport")
    assert q.wait(timeout=30) != 0
    assert "bad control port 65536" in q.stderr() + q.stdout()
