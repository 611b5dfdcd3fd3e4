"""Anchors that stop answering: a node command to a deaf anchor ends by its
own deadline and holds up nothing else; the stop work still reaches the
healthy anchors."""
import json
import signal
import threading
import time

from conftest import scaled
from rig import gateway, sim  # noqa: F401 (fixtures)
from test_rest import call

LONG = 60
DIAL_S = 4
# The keeper leaves the deaf anchor alone: what is measured is the command.
QUIET = {"TAVIK_DIAL_TIMEOUT_MS": str(DIAL_S * 1000), "TAVIK_ANCHOR_TIMEOUT_LIMIT": "0",
         "TAVIK_ANCHOR_PROBE_MS": "0", "TAVIK_ANCHOR_SILENCE_MS": "0"}
ABSENT = "c1:00:00:00:00:99"


def start(sim, gateway):
    s = sim("--control-port", "0", "--flood-rate", "50", scenario="anchors: 2\n")
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 2, "scan": True}}, env_extra=QUIET)
    g.up(timeout=LONG)
    g.proc.wait_for("Scanning Anchor:\tline1-02", timeout=LONG)
    return s, g


def connect_in_background(g):
    done = {}

    def run():
        t0 = time.monotonic()
        try:
            done["reply"] = call(g.http, "PUT", f"/Anchor/line1-01/Connect/{ABSENT}")
        except OSError as e:  # the gateway ended first
            done["error"] = e
        done["took"] = time.monotonic() - t0
    t = threading.Thread(target=run)
    t.start()
    g.proc.wait_for(f"Dialing to specified address: {ABSENT}\n", timeout=LONG)
    return t, done


def test_a_connect_to_a_deaf_anchor_ends_by_its_deadline_and_holds_up_nothing(sim, gateway):
    s, g = start(sim, gateway)
    assert s.command("deaf 1 600000") == "ok"
    t, done = connect_in_background(g)
    # Meanwhile the tables and the figures answer, long before the dial ends.
    for path in ("/Lines", "/metrics", "/Lines"):
        status, _, body, _ = call(g.http, "GET", path)
        assert status == 200, (path, body)
        assert "reply" not in done, f"GET {path} waited for the dial"
    t.join(timeout=scaled(LONG))
    assert not t.is_alive()
    status, _, body, _ = done["reply"]
    assert status == 400, body
    assert json.loads(body) == {"code": 400, "message": "can't dial: hci: no response"}
    # By the dial's deadline (with room for a busy machine), not after the
    # engine's eight reply time-outs.
    assert done["took"] < DIAL_S + scaled(10), done["took"]

    # The other anchor's commands never waited on it.
    status, _, body, _ = call(g.http, "PUT", f"/Anchor/line1-02/Connect/{ABSENT}")
    assert status == 400 and json.loads(body)["message"] == "can't dial: connection canceled", body
    assert g.proc.p.poll() is None


def test_a_signal_during_a_stuck_connect_still_switches_the_healthy_anchor_off(sim, gateway):
    s, g = start(sim, gateway)
    assert s.command("deaf 1 600000") == "ok"
    before = len(s.stdout())
    t, done = connect_in_background(g)
    g.proc.signal(signal.SIGTERM)
    assert g.proc.wait(timeout=LONG) == 0
    t.join(timeout=scaled(LONG))
    after = s.stdout()[before:]
    assert "anchor 2: hci 01 0c 20 02 00 00" in after, after  # scan enable off


GATT = """
anchors: 2
controller:
  le_acl: {length: 27, count: 4}
nodes:
  - address: c1:00:00:00:00:01
    random: true
    interval_ms: 50
    gatt:
      - uuid: "1800"
        characteristics: [{uuid: 2a00, value: Thermo-1}]
"""
NODE = "c1:00:00:00:00:01"
ATT_S = 2


def test_a_controller_that_keeps_its_buffers_costs_the_link_not_the_caller(sim, gateway):
    s = sim("--control-port", "0", scenario=GATT)
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 2}},
                env_extra={**QUIET, "TAVIK_ATT_TIMEOUT_MS": str(ATT_S * 1000)})
    g.up(timeout=LONG)
    read = f"/Anchor/line1-1/Handle/{NODE}/3"
    assert call(g.http, "PUT", f"/Anchor/line1-1/Connect/{NODE}")[0] == 200
    assert call(g.http, "GET", read)[2] == "Thermo-1".encode().hex()
    # From here the controller never reports a packet sent: each request
    # keeps one of its three buffers until one finds none.
    assert s.command("hold-completions 1") == "ok"
    for _ in range(6):
        t0 = time.monotonic()
        status, _, body, _ = call(g.http, "GET", read)
        took = time.monotonic() - t0
        if status != 200:
            break
    assert status == 400, body
    assert json.loads(body)["message"] == "can't read handle: ATT request timeout: req timeout", body
    assert took < ATT_S + scaled(10), took
    # The link pays: it is ended, and the anchor dials and reads again.
    g.proc.wait_for(f"\n{NODE} disconnected\n", timeout=LONG)
    assert s.command("hold-completions 1 off") == "ok"
    assert call(g.http, "PUT", f"/Anchor/line1-1/Connect/{NODE}")[0] == 200
    assert call(g.http, "GET", read)[2] == "Thermo-1".encode().hex()
