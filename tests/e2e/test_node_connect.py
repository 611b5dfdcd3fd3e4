"""Connections made by node: the anchor that heard the node best, a second
anchor when the first dial fails, full anchors skipped, the list of open
links, idle links closed, and the slots in /status and /metrics."""
import json
import re
import threading
import time

from conftest import scaled
from rig import gateway, sim  # noqa: F401 (fixtures)
from test_rest import TEXT, JSON, call, err, eventually

LONG = 60
BEST = "c1:00:00:00:00:01"     # heard by all four, best by anchor 2
ONLY3 = "c1:00:00:00:00:02"    # heard by anchor 3 alone
REFUSER = "c1:00:00:00:00:03"  # best heard by anchor 1, whose controller refuses every dial
CROWD = "c1:00:00:00:00:04"    # best heard by anchor 4 (one slot), then anchor 3
HOLDER = "c1:00:00:00:00:05"   # heard by anchor 4 alone: takes its one slot
LONER = "c1:00:00:00:00:06"     # heard by anchor 4 alone, once it is full
ONLY1 = "c1:00:00:00:00:07"     # heard by the refusing anchor 1 alone
NEVER = "c1:00:00:00:00:99"

SCENARIO = f"""
anchors: 4
controller:
  anchors:
    1: {{status: {{0x200D: 0x0C}}}}
    4: {{max_links: 1}}
nodes:
  - {{address: {BEST}, random: true, interval_ms: 100, rssi_spread: 2, rssi_at: {{1: -85, 2: -50, 3: -70, 4: -80}}}}
  - {{address: {ONLY3}, random: true, interval_ms: 100, anchors: [3]}}
  - {{address: {REFUSER}, random: true, interval_ms: 100, rssi_spread: 2, anchors: [1, 2], rssi_at: {{1: -40, 2: -70}}}}
  - {{address: {CROWD}, random: true, interval_ms: 100, rssi_spread: 2, anchors: [3, 4], rssi_at: {{3: -70, 4: -40}}}}
  - {{address: {HOLDER}, random: true, interval_ms: 100, anchors: [4]}}
  - {{address: {LONER}, random: true, interval_ms: 100, anchors: [4]}}
  - {{address: {ONLY1}, random: true, interval_ms: 100, anchors: [1]}}
"""
HEARD_BY = {BEST: 4, ONLY3: 1, REFUSER: 2, CROWD: 2, HOLDER: 1, LONER: 1, ONLY1: 1}


def connected(anchor, mac):
    return f"Anchor: {anchor} is connected to Node: {mac}!"


def start(sim, gateway, env=None):
    s = sim("--control-port", "0", scenario=SCENARIO)
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 4, "scan": True}},
                env_extra={"TAVIK_DIAL_TIMEOUT_MS": "3000", **(env or {})})
    g.up(timeout=LONG)
    for mac, n in HEARD_BY.items():
        eventually(lambda: (lambda r: r[0] == 200 and len(json.loads(r[2])["Anchors"]) == n)(
            call(g.http, "GET", f"/Node/{mac}/Anchors")), f"{mac} heard by {n} anchors", timeout=scaled(LONG))
    return s, g


def dial_failures(g, anchor, mac):
    return g.proc.stderr().count(f"{anchor}: can't connect to {mac}")


def status_anchor(g, anchor):
    st = json.loads(call(g.http, "GET", "/status")[2])
    return next(a for a in st["lines"][0]["anchors"] if a["id"] == anchor)


def metric(g, name, anchor):
    m = re.search(rf'^{name}{{line="line1",anchor="{anchor}"}} (\d+)$', call(g.http, "GET", "/metrics")[2], re.M)
    return int(m.group(1)) if m else None


def test_connect_by_node_picks_retries_and_skips(sim, gateway):
    s, g = start(sim, gateway)
    cases = [
        # route, expected status, content type and body
        ("PUT", f"/Node/{NEVER}/Connect", 404, JSON, err(404, f"No anchor has heard Node: {NEVER}")),
        ("PUT", "/Node/c1:00:00:00:00/Connect", 400, JSON,
         err(400, 'Invalid MAC "c1:00:00:00:00": want six hexadecimal pairs separated by colons')),
        ("PUT", f"/Node/{BEST.upper()}/Connect", 200, TEXT, connected("line1-02", BEST.upper())),
        # The anchor's own routes reach the link; a second connect keeps it.
        ("GET", f"/Anchor/line1-02/Handle/{BEST}/3", 200, TEXT, None),
        ("PUT", f"/Node/{BEST}/Connect", 200, TEXT, connected("line1-02", BEST)),
        ("PUT", f"/Node/{ONLY3}/Connect", 200, TEXT, connected("line1-03", ONLY3)),
        # Anchor 1 hears it best and refuses: anchor 2 takes it.
        ("PUT", f"/Node/{REFUSER}/Connect", 200, TEXT, connected("line1-02", REFUSER)),
        ("PUT", f"/Anchor/line1-02/Disconnect/{REFUSER}", 200, TEXT, None),
        ("PUT", f"/Node/{HOLDER}/Connect", 200, TEXT, connected("line1-04", HOLDER)),
        # Anchor 4's one slot is taken: its refusal tells the limit, anchor 3 takes the node.
        ("PUT", f"/Node/{CROWD}/Connect", 200, TEXT, connected("line1-03", CROWD)),
        ("PUT", f"/Anchor/line1-03/Disconnect/{CROWD}", 200, TEXT, None),
        # Its only anchor is full: said at once, no dial.
        ("PUT", f"/Node/{LONER}/Connect", 503, JSON,
         err(503, f"No anchor that heard Node: {LONER} can take a connection now (all full or down)")),
        # Its only anchor fails: the dial's error, with the anchor.
        ("PUT", f"/Node/{ONLY1}/Connect", 400, JSON,
         err(400, f"can't connect to Node: {ONLY1}: line1-01: can't dial: Command Disallowed")),
    ]
    for method, path, status, ctype, body in cases:
        got = call(g.http, method, path)
        assert got[:2] == (status, ctype), (method, path, got)
        if body is not None:
            assert got[2] == body, (method, path, got)
        if path.endswith(f"Disconnect/{REFUSER}"):
            g.proc.wait_for(f"\n{REFUSER} disconnected\n", timeout=LONG)
        if path.endswith(f"Disconnect/{CROWD}"):
            g.proc.wait_for(f"\n{CROWD} disconnected\n", timeout=LONG)
    out = g.proc.stdout()
    assert f"Dialing to specified address: {NEVER}" not in out, "a node nobody heard was dialled"
    assert f"Dialing to specified address: {LONER}" not in out, "a full anchor was dialled"
    assert dial_failures(g, "line1-01", REFUSER) == 1
    assert dial_failures(g, "line1-04", CROWD) == 1

    # Each anchor that failed is not asked again: anchor 1 failed with the
    # node lately, anchor 4 is full.
    assert call(g.http, "PUT", f"/Node/{REFUSER}/Connect")[2] == connected("line1-02", REFUSER)
    assert call(g.http, "PUT", f"/Node/{CROWD}/Connect")[2] == connected("line1-03", CROWD)
    assert dial_failures(g, "line1-01", REFUSER) == 1
    assert dial_failures(g, "line1-04", CROWD) == 1
    a4 = status_anchor(g, "line1-04")
    assert (a4["SlotsUsed"], a4["SlotsFree"]) == (1, 0), a4
    assert status_anchor(g, "line1-02")["SlotsFree"] is None  # it never refused a link
    assert (metric(g, "tavik_anchor_connection_slots_used", "line1-04"),
            metric(g, "tavik_anchor_connection_slots_free", "line1-04")) == (1, 0)
    assert metric(g, "tavik_anchor_connection_slots_free", "line1-02") is None
    assert metric(g, "tavik_anchor_connection_slots_used", "line1-02") == 2

    # Every open link, by anchor then MAC.
    status, ctype, body, _ = call(g.http, "GET", "/Connections")
    assert (status, ctype) == (200, JSON)
    links = json.loads(body)
    assert [(l["AnchorID"], l["MAC"]) for l in links] == [
        ("line1-02", BEST), ("line1-02", REFUSER), ("line1-03", ONLY3), ("line1-03", CROWD), ("line1-04", HOLDER)]
    now = json.loads(call(g.http, "GET", "/status")[2])["time"]
    for l in links:
        assert set(l) == {"AnchorID", "MAC", "Since", "MTU", "IdleMs", "InUse"}, l
        assert 0 <= now - l["Since"] < scaled(LONG) * 1000 and 0 <= l["IdleMs"] <= now - l["Since"] + 5, l
        assert 23 <= l["MTU"] <= 517 and l["InUse"] is False, l

    # A slot of anchor 4 frees: it is the best again for the node it refused.
    assert call(g.http, "PUT", f"/Anchor/line1-04/Disconnect/{HOLDER}")[0] == 200
    g.proc.wait_for(f"\n{HOLDER} disconnected\n", timeout=LONG)
    assert call(g.http, "PUT", f"/Anchor/line1-03/Disconnect/{CROWD}")[0] == 200
    eventually(lambda: g.proc.stdout().count(f"\n{CROWD} disconnected\n") == 2, "second end of the link")
    assert call(g.http, "PUT", f"/Node/{CROWD}/Connect")[2] == connected("line1-04", CROWD)
    assert status_anchor(g, "line1-04")["SlotsFree"] == 0
    assert g.proc.p.poll() is None


def test_an_idle_link_is_closed_and_a_used_one_kept(sim, gateway):
    idle_ms = int(scaled(1.5) * 1000)  # longer than one round of reads below, even on a busy machine
    s, g = start(sim, gateway, env={"TAVIK_LINK_IDLE_MS": str(idle_ms)})
    assert call(g.http, "PUT", f"/Node/{ONLY3}/Connect")[2] == connected("line1-03", ONLY3)
    # Reads more often than the idle time keep it open past several idle times.
    reads = 0
    first = json.loads(call(g.http, "GET", "/Connections")[2])[0]["Since"]
    while json.loads(call(g.http, "GET", "/status")[2])["time"] - first < 3 * idle_ms:
        assert call(g.http, "GET", f"/Anchor/line1-03/Handle/{ONLY3}/3")[0] == 200
        reads += 1
        links = json.loads(call(g.http, "GET", "/Connections")[2])
        assert [l["MAC"] for l in links] == [ONLY3], "closed while in use"
        assert links[0]["IdleMs"] < idle_ms, links
    assert reads > 1
    # Left alone it goes, and says why.
    g.proc.wait_for(f"\n{ONLY3} disconnected\n", timeout=LONG)
    assert re.search(rf"line1-03: closing the link to {ONLY3}: no request for \d+ s\n", g.proc.stderr())
    assert json.loads(call(g.http, "GET", "/Connections")[2]) == []
    assert status_anchor(g, "line1-03")["SlotsUsed"] == 0


# The keeper leaves the deaf anchor alone: what is measured is the command.
QUIET = {"TAVIK_ANCHOR_TIMEOUT_LIMIT": "0", "TAVIK_ANCHOR_PROBE_MS": "0", "TAVIK_ANCHOR_SILENCE_MS": "0"}


def test_a_deaf_best_anchor_costs_one_dial_time_and_holds_up_nothing(sim, gateway):
    s, g = start(sim, gateway, env=QUIET)
    assert s.command("deaf 2 600000") == "ok"
    done = {}

    def connect():
        t0 = time.monotonic()
        done["reply"] = call(g.http, "PUT", f"/Node/{BEST}/Connect")
        done["took"] = time.monotonic() - t0
    t = threading.Thread(target=connect)
    t.start()
    g.proc.wait_for(f"Dialing to specified address: {BEST}\n", timeout=LONG)
    # Meanwhile: a second connect of the same node is told at once, the
    # tables and the other anchors answer.
    assert call(g.http, "PUT", f"/Node/{BEST}/Connect")[:3] == (
        409, JSON, err(409, f"Node: {BEST} is being connected already"))
    assert call(g.http, "GET", "/Connections")[:3] == (200, JSON, "[]\n")
    assert call(g.http, "PUT", f"/Node/{ONLY3}/Connect")[2] == connected("line1-03", ONLY3)
    assert "reply" not in done, "the others waited for the deaf anchor's dial"
    t.join(timeout=scaled(LONG))
    assert done["reply"][:3] == (200, TEXT, connected("line1-03", BEST))
    assert 3 <= done["took"] < 3 + scaled(10), done["took"]
    assert dial_failures(g, "line1-02", BEST) == 1
