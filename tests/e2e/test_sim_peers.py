"""Tavik-Sim links that are not to an anchor's own virtual nodes: anchors of
different bridges linked to each other, and virtual nodes that connect to an
advertising anchor as central and run a script of ATT requests against the
anchor's host. The hosts here are raw HCI hosts over the ryx wire."""
import re
import struct
import time

import pytest

from conftest import binary
from rig import SimControl
from test_sim_connections import DISCONNECT, LE_CONN_UPDATE, LE_CREATE_CONN, LE_CREATE_CONN_CANCEL, Central, \
    create_params
from test_sim_controller import LE_ADV_ENABLE, LE_ADV_PARAMS, READ_BD_ADDR, adv_params, status_of

BRIDGES = """
controller:
  anchors:
    1: {le_acl: {length: 27, count: 1}}
    2: {le_acl: {length: 251, count: 4}}
bridges:
  - {tcp_port: 0, udp_port: -1, anchors: 2}
  - {tcp_port: 0, udp_port: -1, anchors: 3}
  - {tcp_port: 0, udp_port: -1, anchors: 1, address: "11:22:33:44:55:00"}
"""


def addr_bytes(text):
    return bytes.fromhex(text.replace(":", ""))[::-1]


@pytest.fixture
def sim(procs, tmp_path):
    def start(scenario, args=()):
        sc = tmp_path / "scenario.yaml"
        sc.write_text(scenario)
        p = procs([binary("Tavik-Sim"), "--scenario", str(sc), *args], tmp_path, name="sim")
        out = p.wait_for(" control port ")
        p.ports = [int(m) for m in re.findall(r"bridge \d+: \d+ anchors from [0-9a-f:]+, tcp port (\d+)", out)]
        p.control = int(re.search(r"control port (-?\d+)", out).group(1))
        return p
    return start


@pytest.fixture
def host():
    made = []

    def open_(port, **kw):
        made.append(Central(port, **kw))
        return made[-1]
    yield open_
    for h in made:
        h.close()


def advertise(g, anchor, typ=0):
    assert status_of(g.command(anchor, LE_ADV_PARAMS, adv_params(typ=typ))) == 0
    assert status_of(g.command(anchor, LE_ADV_ENABLE, b"\x01")) == 0


def accepted(g, anchor, peer, ptype):
    """The handle of the peripheral link the anchor's host learns of."""
    cc = g.event(anchor, lambda p: p[1] == 0x3E and p[3] == 0x01)
    assert cc is not None, "no LE Connection Complete on the advertising anchor"
    assert cc[2] == 19 and cc[4] == 0 and cc[7] == 1, cc.hex()           # success, peripheral
    assert cc[8] == ptype and cc[9:15] == addr_bytes(peer), cc.hex()
    return struct.unpack_from("<H", cc, 5)[0]


def disconnected(g, anchor, handle, reason):
    dc = g.event(anchor, lambda p: p[1] == 0x05)
    assert dc == b"\x04\x05\x04\x00" + struct.pack("<HB", handle, reason), dc


# Bridge 1 anchor 1 (27-byte packets, one buffer) is the central; bridge 2
# anchor 2 (251 bytes, four buffers) advertises.
A, B = "c0:de:00:00:00:01", "c0:de:00:00:01:02"


def link_up(p, host):
    ga, gb = host(p.ports[0], size=27, count=1), host(p.ports[1], size=251, count=4)
    advertise(gb, 2)
    ha = ga.connect(1, B, 0)
    hb = accepted(gb, 2, A, 0)
    return ga, gb, ha, hb


def test_every_anchor_of_every_bridge_has_its_own_address(sim, host):
    p = sim(BRIDGES)
    assert len(p.ports) == 3
    for port, want in zip(p.ports, [[A, "c0:de:00:00:00:02"],
                                    ["c0:de:00:00:01:01", B, "c0:de:00:00:01:03"],
                                    ["11:22:33:44:55:01"]]):
        g = host(port)
        for n, addr in enumerate(want, 1):
            assert g.command(n, READ_BD_ADDR)[6:] == b"\x00" + addr_bytes(addr)


@pytest.mark.parametrize("scenario,error", [
    (BRIDGES.replace('address: "11:22:33:44:55:00"', 'address: "c0:de:00:00:00:00"'),
     "bridge 1 anchor 1 and bridge 3 anchor 1 have the same address c0:de:00:00:00:01"),
    ("bridges: [{anchors: 2}]", "bridge 1: neither a tcp nor a udp port to listen on"),
    ("bridges: [{tcp_port: 0, colour: red}]", "bridge 1: unknown key colour"),
], ids=["same-address", "no-port", "unknown-key"])
def test_bad_bridges_are_refused_at_start(procs, tmp_path, scenario, error):
    sc = tmp_path / "bad.yaml"
    sc.write_text(scenario)
    p = procs([binary("Tavik-Sim"), "--scenario", str(sc)], tmp_path, name="bad")
    assert p.wait() != 0
    assert error in p.stderr() + p.stdout()


def test_options_for_one_bridge_do_not_go_with_a_list_of_bridges(procs, tmp_path):
    sc = tmp_path / "s.yaml"
    sc.write_text(BRIDGES)
    p = procs([binary("Tavik-Sim"), "--scenario", str(sc), "--tcp-port", "0"], tmp_path, name="bad")
    assert p.wait() != 0
    assert "--tcp-port does not go with a scenario that lists bridges" in p.stderr() + p.stdout()


def test_two_anchors_link_and_carry_data_both_ways(sim, host):
    p = sim(BRIDGES)
    ga, gb, ha, hb = link_up(p, host)
    # Central to peripheral: four packets of at most 27 bytes, one buffer at a
    # time, arrive as one packet of 104 bytes.
    payload = bytes(range(100))
    ga.send_frame(1, ha, 4, payload)
    assert gb.recv_frame(2, hb) == (4, payload, [104])
    # Peripheral to central, three frames at once: cut to 27 bytes, in order.
    frames = [bytes([i]) * n for i, n in enumerate([200, 10, 60])]
    for f in frames:
        gb.send_frame(2, hb, 4, f)
    for f in frames:
        cid, got, sizes = ga.recv_frame(1, ha)
        assert (cid, got) == (4, f)
        assert sizes == [27] * ((len(f) + 4) // 27) + ([(len(f) + 4) % 27] if (len(f) + 4) % 27 else [])
    # Each host's own packets are reported sent to it, on its own handle.
    assert ga.until(1, lambda: ga.free[1] == 1) and gb.until(2, lambda: gb.free[2] == 4)
    assert dict(ga.completed) == {(1, ha): 4} and dict(gb.completed) == {(2, hb): 3}
    # A parameter update on one side reaches the other side's host.
    assert status_of(ga.command(1, LE_CONN_UPDATE, struct.pack("<HHHHHHH", ha, 24, 40, 0, 500, 0, 0))) == 0
    assert gb.event(2, lambda e: e[1] == 0x3E and e[3] == 0x03) == b"\x04\x3e\x0a\x03\x00" + struct.pack(
        "<HHHH", hb, 40, 0, 500)
    assert "violation" not in p.stdout()


@pytest.mark.parametrize("side", ["central", "peripheral"])
def test_disconnect_from_either_side(sim, host, side):
    p = sim(BRIDGES)
    ga, gb, ha, hb = link_up(p, host)
    (g, n, h), (other, on, oh) = ((ga, 1, ha), (gb, 2, hb)) if side == "central" else ((gb, 2, hb), (ga, 1, ha))
    g.disconnect(n, h)                   # the host that asked sees 0x16
    disconnected(other, on, oh, 0x13)    # the other sees the reason that host gave
    # The link stopped the advertising, so a new attempt waits until the host
    # turns it on again.
    assert status_of(ga.command(1, LE_CREATE_CONN, create_params(B, 0))) == 0
    p.wait_for(f"anchor 1: connecting to {B} (no such node in range, waiting for a cancel)")
    assert status_of(gb.command(2, LE_ADV_ENABLE, b"\x01")) == 0
    cc = ga.event(1, lambda e: e[1] == 0x3E and e[3] == 0x01)
    assert cc[4] == 0 and cc[7] == 0 and cc[9:15] == addr_bytes(B), cc.hex()
    assert accepted(gb, 2, A, 0) != 0
    assert status_of(ga.command(1, LE_CREATE_CONN_CANCEL)) == 0x0C  # nothing left to cancel


@pytest.mark.parametrize("drop", ["central", "peripheral"])
def test_a_gateway_that_goes_ends_the_peers_link(sim, host, drop):
    p = sim(BRIDGES)
    ga, gb, ha, hb = link_up(p, host)
    (gone, stays, n, h) = (ga, gb, 2, hb) if drop == "central" else (gb, ga, 1, ha)
    gone.close()
    disconnected(stays, n, h, 0x08)  # to the peer the anchor went quiet
    assert status_of(stays.command(n, DISCONNECT, struct.pack("<HB", h, 0x13))) == 0x02
    assert p.p.poll() is None


def test_a_connection_waits_until_the_anchor_advertises_connectable(sim, host):
    p = sim(BRIDGES)
    ga, gb = host(p.ports[0], size=27, count=1), host(p.ports[1])
    advertise(gb, 2, typ=3)  # non-connectable
    assert status_of(ga.command(1, LE_CREATE_CONN, create_params(B, 0))) == 0
    p.wait_for(f"anchor 1: connecting to {B} (no such node in range, waiting for a cancel)")
    assert status_of(gb.command(2, LE_ADV_ENABLE, b"\x00")) == 0
    advertise(gb, 2, typ=0)
    ha = ga.event(1, lambda e: e[1] == 0x3E and e[3] == 0x01)
    assert ha[4] == 0 and ha[7] == 0 and ha[9:15] == addr_bytes(B), ha.hex()
    accepted(gb, 2, A, 0)
    # The same address asked for as random is another device: that attempt waits.
    gc = host(p.ports[1])
    assert status_of(gc.command(1, LE_CREATE_CONN, create_params(A, 1))) == 0
    p.wait_for(f"anchor 1: connecting to {A} (no such node in range, waiting for a cancel)")
    advertise(ga, 1)
    assert gc.command(1, LE_CREATE_CONN_CANCEL) == b"\x04\x0e\x04\x01\x0e\x20\x00"
    assert gc.event(1, lambda e: e[1] == 0x3E) == b"\x04\x3e\x13\x01\x02" + bytes(17)


# --- nodes acting as central ---------------------------------------------------------

NODE = "c1:00:00:00:00:07"


def central_scenario(timeout_ms=20000, extra="", steps=4):
    indication = " ".join([".."] * 25)
    script = f"""
        - {{send: "0a 03 00", expect: "0b 54 61 76 69 6b", timeout_ms: {timeout_ms}}}
        - {{send: "12 05 00 {' '.join(f'{i:02x}' for i in range(40))}", expect: "13"}}
        - {{expect: "1d 0e 00 {indication}"}}
        - {{send: "1e"}}""".split("\n")[1:1 + steps]
    return f"""
anchors: 1
tcp_port: 0
udp_port: -1
control_port: 0
controller:
  le_acl: {{length: 27, count: 1}}
nodes:
  - address: {NODE}
    random: true
    interval_ms: 1000
    central:
      anchor: 1
{extra}
      steps:
""" + "\n".join(script) + "\n"


@pytest.fixture
def single(procs, tmp_path):
    def start(scenario):
        sc = tmp_path / "scenario.yaml"
        sc.write_text(scenario)
        p = procs([binary("Tavik-Sim"), "--scenario", str(sc)], tmp_path, name="sim")
        m = re.search(r"tcp port (\d+), udp port -1, control port (\d+)", p.wait_for("control port "))
        p.port, p.control = int(m.group(1)), int(m.group(2))
        return p
    return start


def request(g, h, timeout=20.0):
    got = g.recv_frame(1, h, timeout)
    assert got is not None and got[0] == 4, got
    return got[1]


def serve_all(g, h):
    """The anchor's host as a well-behaved ATT server for the script."""
    assert request(g, h) == b"\x0a\x03\x00"
    g.send_frame(1, h, 4, b"\x0bTavik")
    assert request(g, h) == b"\x12\x05\x00" + bytes(range(40))
    g.send_frame(1, h, 4, b"\x13")
    g.send_frame(1, h, 4, b"\x1d\x0e\x00" + bytes(range(25)))  # two packets, one buffer at a time
    assert request(g, h) == b"\x1e"
    return 0x13  # the node hangs up


def answer_wrong(g, h):
    assert request(g, h) == b"\x0a\x03\x00"
    g.send_frame(1, h, 4, b"\x0bX")
    return 0x13


def stay_silent(g, h):
    assert request(g, h) == b"\x0a\x03\x00"
    return 0x13


def hang_up(g, h):
    assert request(g, h) == b"\x0a\x03\x00"
    g.disconnect(1, h)
    return None


@pytest.mark.parametrize("behave,timeout_ms,lines,passed", [
    (serve_all, 20000, ["step 1 ok", "step 2 ok", "step 3 ok", "step 4 ok", "script passed"], True),
    (answer_wrong, 20000, ["step 1 mismatch: want 0b 54 61 76 69 6b got 0b 58", "script failed"], False),
    (stay_silent, 300, ["step 1 timed out after 300 ms", "script failed"], False),
    (hang_up, 20000, ["step 1: link ended by the anchor, reason 0x13", "script failed"], False),
], ids=["passed", "mismatch", "timeout", "anchor-hangs-up"])
def test_scripted_central_against_the_anchors_host(single, host, behave, timeout_ms, lines, passed):
    p = single(central_scenario(timeout_ms))
    g = host(p.port, size=27, count=1)
    advertise(g, 1)
    h = accepted(g, 1, NODE, 1)
    reason = behave(g, h)
    if reason is not None:
        disconnected(g, 1, h, reason)
    out = p.wait_for(f"central node 1 {NODE}: script ")
    assert f"central node 1 {NODE}: connected to anchor 1 of bridge 1 (c0:de:00:00:00:01)" in out
    for line in lines:
        assert f"central node 1 {NODE}: {line}\n" in out, out
    c = SimControl(p.control)
    assert c.send("central") == f"ok {NODE} runs=1 passed={int(passed)} failed={int(not passed)} state=done"
    c.close()
    # One buffer: every packet of the host's waited for the one before to be reported sent.
    assert "violation" not in p.stdout()


def test_scripted_central_that_stays_connected_and_runs_again(single, host):
    p = single(central_scenario(extra="      repeat: 2\n      disconnect: false\n      after_ms: 0", steps=1))
    g = host(p.port, size=27, count=1)
    c = SimControl(p.control)
    assert c.send("central d0:00:00:00:00:09") == "error: no central node d0:00:00:00:00:09"
    assert c.send("central c1:00") == 'error: bad address "c1:00"'
    assert c.send(f"central {NODE}") == f"ok {NODE} runs=0 passed=0 failed=0 state=waiting"
    for run in (1, 2):
        if run == 1:
            advertise(g, 1)
        else:  # the link stopped the advertising
            assert status_of(g.command(1, LE_ADV_ENABLE, b"\x01")) == 0
        h = accepted(g, 1, NODE, 1)
        assert request(g, h) == b"\x0a\x03\x00"
        g.send_frame(1, h, 4, b"\x0bTavik")
        p.wait_for(f"central node 1 {NODE}: step 1 ok")
        assert wait_state(c, f"runs={run} passed={run} failed=0 state=connected")
        g.disconnect(1, h)  # the node stays until the host ends the link
    assert wait_state(c, "runs=2 passed=2 failed=0 state=done")
    assert p.stdout().count(f"central node 1 {NODE}: link ended by the anchor, reason 0x13") == 2
    c.close()


def wait_state(c, want, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = c.send(f"central {NODE}")
        if got == f"ok {NODE} {want}":
            return True
        time.sleep(0.02)
    pytest.fail(f"central state {got!r}, want {want!r}")
