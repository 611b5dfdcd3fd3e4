"""Anchors that stop answering: a node command to a deaf anchor ends by its
own deadline and holds up nothing else; the stop work still reaches the
healthy anchors."""
import json
import re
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


def hci_trace(s, mark=0):
    """(anchor, packet hex) of every host packet the simulator logged since `mark`."""
    return re.findall(r"^anchor (\d+): hci ((?:[0-9a-f]{2} ?)+)$", s.stdout()[mark:], re.M)


CREATE_CONNECTION = "01 0d 20"
CREATE_CONNECTION_CANCEL = "01 0e 20"


def test_node_commands_of_one_anchor_do_not_wait_for_another_anchors_dial(sim, gateway):
    s = sim("--control-port", "0", scenario=GATT)
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 2}}, env_extra=QUIET)
    g.up(timeout=LONG)
    mark = len(s.stdout())
    t, done = connect_in_background(g)  # anchor 1 dials a node that is not there
    # A whole connect, read and disconnect on anchor 2 while anchor 1 still dials.
    assert call(g.http, "PUT", f"/Anchor/line1-2/Connect/{NODE}")[0] == 200
    assert call(g.http, "GET", f"/Anchor/line1-2/Handle/{NODE}/3")[2] == "Thermo-1".encode().hex()
    assert call(g.http, "PUT", f"/Anchor/line1-2/Disconnect/{NODE}")[0] == 200
    assert "reply" not in done, "anchor 2's commands waited for anchor 1's dial"
    t.join(timeout=scaled(LONG))
    status, _, body, _ = done["reply"]
    assert status == 400 and json.loads(body)["message"] == "can't dial: connection canceled", body
    # The controllers saw it the same way: anchor 2's link was made between
    # anchor 1's dial and its cancel.
    trace = [(a, p) for a, p in hci_trace(s, mark) if p.startswith((CREATE_CONNECTION, CREATE_CONNECTION_CANCEL))]
    assert [(a, p[:8]) for a, p in trace] == [("1", CREATE_CONNECTION), ("2", CREATE_CONNECTION),
                                             ("1", CREATE_CONNECTION_CANCEL)], trace


def test_many_node_commands_waiting_hold_up_no_other_route(sim, gateway):
    s, g = start(sim, gateway)
    # More connects than the server has request threads, all waiting on one anchor.
    n = 6
    replies = []
    ts = [threading.Thread(target=lambda: replies.append(call(g.http, "PUT", f"/Anchor/line1-01/Connect/{ABSENT}")))
          for _ in range(n)]
    for t in ts:
        t.start()
    deadline = time.monotonic() + scaled(LONG)
    while g.proc.stdout().count("PutAnchorConnect called!") < n:
        assert time.monotonic() < deadline, g.proc.stdout()[-2000:]
        time.sleep(0.02)
    for path in ("/Lines", "/metrics", "/status", "/Anchors/line1"):
        status, _, body, _ = call(g.http, "GET", path)
        assert status == 200, (path, body)
    assert not replies, "a route waited for the node commands"
    for t in ts:
        t.join(timeout=scaled(LONG))
    assert sorted(r[0] for r in replies) == [400] * n, replies


def test_grpc_listing_answers_while_a_deaf_anchor_is_dialled(sim, gateway):
    import grpc
    from hci_stubs import stubs
    pb, svc = stubs()
    s, g = start(sim, gateway)
    assert s.command("deaf 1 600000") == "ok"
    t, done = connect_in_background(g)
    with grpc.insecure_channel(f"127.0.0.1:{g.grpc}") as ch:
        rows = list(svc.TavikHciStub(ch).GetTaviks(pb.TavikFilter(), timeout=scaled(20)))
    assert [(r.name, r.anchors) for r in rows] == [("line1", 2)]
    status, _, body, _ = call(g.http, "GET", "/status")
    assert status == 200, body
    assert "reply" not in done, "the listing waited for the dial"
    t.join(timeout=scaled(LONG))
    assert done["reply"][0] == 400, done


RECOVERING = {"TAVIK_HEALTH_PERIOD_MS": "200", "TAVIK_RETRY_MIN_MS": "200", "TAVIK_RETRY_MAX_MS": "1000",
              "TAVIK_HCI_REPLY_TIMEOUT_MS": "500", "TAVIK_ANCHOR_PROBE_MS": "300", "TAVIK_ANCHOR_SILENCE_MS": "0"}


def test_a_dial_during_another_anchors_recovery_goes_out_on_the_anchor_named(sim, gateway):
    s = sim("--control-port", "0", "--flood-rate", "100", scenario=GATT)
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 2, "scan": True}}, setup_timeout_ms=3000,
                env_extra=RECOVERING)
    g.up(timeout=LONG)
    g.proc.wait_for("Scanning Anchor:\tline1-02", timeout=LONG)
    mark = len(s.stdout())
    stop, cycles, failures = threading.Event(), [0], []

    def dial_and_read():
        # Every dial and read is anchor 1's, whatever anchor 2's recovery does meanwhile.
        while not stop.is_set():
            got = [call(g.http, "PUT", f"/Anchor/line1-1/Connect/{NODE}"),
                   call(g.http, "GET", f"/Anchor/line1-1/Handle/{NODE}/3"),
                   call(g.http, "GET", f"/Anchor/line1-2/Handle/{NODE}/3"),
                   call(g.http, "PUT", f"/Anchor/line1-1/Disconnect/{NODE}")]
            if [r[0] for r in got] != [200, 200, 400, 200] or got[1][2] != "Thermo-1".encode().hex():
                failures.append([(r[0], r[2]) for r in got])
            cycles[0] += 1
    t = threading.Thread(target=dial_and_read)
    t.start()
    try:
        # Anchor 2 stops answering: its recovery's set-up waits on it until it answers again.
        assert s.command("deaf 2 3000") == "ok"
        g.proc.wait_for("\nline1-02: recovering anchor: 3 commands got no reply\n", timeout=LONG)
        g.proc.wait_for("\nline1-02: anchor recovered\n", timeout=LONG)
        g.proc.wait_for("Scanning Anchor:\tline1-02", timeout=LONG)
        ran = cycles[0]
        deadline = time.monotonic() + scaled(LONG)
        while cycles[0] < ran + 2 and time.monotonic() < deadline:  # and a few after it
            time.sleep(0.05)
    finally:
        stop.set()
        t.join(timeout=scaled(LONG))
    assert not failures, failures[:3]

    trace = hci_trace(s, mark)
    # The race was run: anchor 1 dialled while anchor 2 was set up again
    # (its Reset up to its scan switched on).
    reset = next(i for i, (a, p) in enumerate(trace) if a == "2" and p.startswith("01 03 0c"))
    scan_on = max(i for i, (a, p) in enumerate(trace) if a == "2" and p.startswith("01 0c 20 02 01"))
    assert any(a == "1" and p.startswith(CREATE_CONNECTION) for a, p in trace[reset:scan_on]), trace[reset:scan_on]
    # Nothing meant for anchor 1's node went out on anchor 2.
    assert not [p for a, p in trace if a == "2" and p.startswith((CREATE_CONNECTION, "02 "))]
