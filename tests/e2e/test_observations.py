"""Observations, publishing policies and the node table's anchors against
Tavik-Sim with three anchors hearing the same nodes at different RSSI: one
observation per advertisement holding every anchor's report, the filters and
policies of GET /scan on GET /observations and MQTT, GET /Node/{MAC}/Anchors
and the node table's bound."""
import json
import re
import time

import pytest

from conftest import scaled
from rig import back_to_baseline, figures, gateway, sim  # noqa: F401 (fixtures)
from test_metrics import scrape_until, value
from test_mqtt import Subscriber, broker, put_mqtt, until  # noqa: F401 (fixture)
from test_rest import call, eventually
from test_scan_sse import SseClient

N1, N2, SENSOR = "d0:07:00:00:00:01", "d0:07:00:00:00:02", "c1:7b:01:00:00:03"
# N1 and the sensor are heard by all three anchors, N2 by anchors 1 and 2;
# each anchor hears a node at an RSSI of its own. The sensor's value changes
# at most advertisements; the others' data never does.
NODES = f"""anchors: 3
nodes:
  - {{address: {N1}, interval_ms: 50, rssi: -50, rssi_spread: 0, name: Tag-One}}
  - {{address: {N2}, interval_ms: 50, rssi: -70, rssi_spread: 0, name: Pair, anchors: [1, 2]}}
  - address: {SENSOR}
    random: true
    interval_ms: 50
    sensor: {{handle: 1, unit: CEL, name: kitchen, value: 21.5, step: 0.5}}
"""
OBS_KEYS = ["Timestamp", "MAC", "Name", "Connectable", "ManufactorData", "Services", "ServiceData", "Anchors"]


def keys_of(o):
    """An observation's keys, with Decoded (present only for a known format) in its place before Anchors."""
    return OBS_KEYS[:-1] + ["Decoded", "Anchors"] if "Decoded" in o else OBS_KEYS
HEARD_BY = {N1: {"line1-01", "line1-02", "line1-03"}, N2: {"line1-01", "line1-02"},
            SENSOR: {"line1-01", "line1-02", "line1-03"}}


def start(sim, gateway, scenario=NODES, env=None):
    s = sim(scenario=scenario)
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 3, "scan": True}}, env_extra=env)
    g.up()
    return g


def observations(port, query="", **kw):
    return SseClient(port, query, path="/observations", **kw)


def test_one_observation_per_advertisement_holding_every_anchor(sim, gateway):
    # Advertisements 300 ms apart and a window of 200 ms: a busy machine (or a sanitizer) cannot spread one
    # advertisement's reports past the window, nor run them into the next advertisement's.
    window = 200
    g = start(sim, gateway, scenario=NODES.replace("interval_ms: 50", "interval_ms: 300"),
              env={"TAVIK_OBSERVE_WINDOW_MS": str(window)})
    scan = SseClient(g.http)
    scan.wait(lambda c: len(c.events) >= 10, what="scan records")
    obs = observations(g.http)
    try:
        obs.wait(lambda c: len(c.events) >= 60, timeout=scaled(60), what="60 observations")
        obs.close()
        # Observations are made only while someone wants them: a node's first one may have begun with the
        # client, after some anchors' reports of that advertisement had gone by.
        got, first = [], set()
        for o in obs.records():
            if o["MAC"] in first:
                got.append(o)
            first.add(o["MAC"])
        last = max(o["Timestamp"] for o in got)
        # The scan stream has every report an observation could hold.
        scan.wait(lambda c: any(r["Timestamp"] > last + 200 for r in c.records()), what="records past the last")
    finally:
        scan.close()
    assert obs.head.split("\r\n")[0] == "HTTP/1.1 200 OK"
    entries = []
    for o in got:
        assert list(o) == keys_of(o), o
        assert o["MAC"] in HEARD_BY, o
        ids = [a["AnchorID"] for a in o["Anchors"]]
        assert set(ids) == HEARD_BY[o["MAC"]] and len(ids) == len(set(ids)), o
        rssis = [a["RSSI"] for a in o["Anchors"]]
        assert rssis == sorted(rssis, reverse=True), o
        times = [a["Time"] for a in o["Anchors"]]
        assert o["Timestamp"] == min(times) and max(times) - min(times) <= window, o
        entries += [(a["AnchorID"], o["MAC"], a["RSSI"], a["Time"]) for a in o["Anchors"]]
    # Each anchor entry is one report of the scan stream, and no report is in two observations.
    assert len(entries) == len(set(entries))
    reports = {(r["AnchorID"], r["MAC"], r["RSSI"], r["Timestamp"]): r for r in scan.records()}
    missing = [e for e in entries if e not in reports]
    assert not missing, missing[:5]
    # ... and every report in the time the observations cover is in one.
    first = min(o["Timestamp"] for o in got)
    inside = [k for k in reports if first + 100 <= k[3] <= last - 100 and k[1] in HEARD_BY]
    assert inside and not set(inside) - set(entries), sorted(set(inside) - set(entries))[:5]
    # The observation's data is the reports'.
    o = next(o for o in got if o["MAC"] == N1)
    r = reports[(o["Anchors"][0]["AnchorID"], N1, o["Anchors"][0]["RSSI"], o["Anchors"][0]["Time"])]
    assert [o[k] for k in OBS_KEYS[1:-1]] == [r[k] for k in OBS_KEYS[1:-1]]
    s = scrape_until(g.http, lambda s: value(s, "tavik_observations_total") >= len(got))
    assert value(s, "tavik_observation_reports_dropped_total") == 0


# Each query and what every observation it lets through holds; the MACs it must let through.
FILTERS = [
    ("anchor=line1-3", lambda o: "line1-03" in {a["AnchorID"] for a in o["Anchors"]}, {N1, SENSOR}),
    (f"mac={N2}", lambda o: o["MAC"] == N2, {N2}),
    ("rssi=-65", lambda o: o["Anchors"][0]["RSSI"] >= -65, {N1}),
    ("name=pair&mac=d0:07", lambda o: o["MAC"] == N2, {N2}),
]


def test_observation_filters(sim, gateway):
    g = start(sim, gateway)
    clients = [observations(g.http, q) for q, _, _ in FILTERS]
    try:
        for c, (q, holds, macs) in zip(clients, FILTERS):
            c.wait(lambda c: {o["MAC"] for o in c.records()} >= macs and len(c.events) >= 20, what=q)
            bad = [o for o in c.records() if not holds(o)]
            assert not bad, f"{q}: {bad[:2]}"
    finally:
        for c in clients:
            c.close()
    status, _, body, _ = call(g.http, "GET", "/observations?policy=changed&interval=5")
    assert status == 400 and json.loads(body) == {"message": "parameter interval: only with policy=interval"}


def per_mac(records):
    out = {}
    for r in records:
        out[r["MAC"]] = out.get(r["MAC"], 0) + 1
    return out


def test_changed_policy_sends_changes_and_heartbeats(sim, gateway):
    g = start(sim, gateway)
    q = "policy=changed&heartbeat=2"
    clients = [SseClient(g.http, q), observations(g.http, q), SseClient(g.http)]
    t0 = time.monotonic()
    try:
        # Long enough for two heartbeats.
        clients[2].wait(lambda c: time.monotonic() - t0 >= 4.5 and per_mac(c.records()).get(N1, 0) >= 30,
                        timeout=scaled(60), what="4.5 s of records")
        for c in clients[:2]:
            c.wait(lambda c: per_mac(c.records()).get(SENSOR, 0) >= 10, what="sensor changes")
        elapsed = time.monotonic() - t0
    finally:
        for c in clients:
            c.close()
    every = per_mac(clients[2].records())
    for c in clients[:2]:
        n = per_mac(c.records())
        # A node whose data never changes: its first record, then one a heartbeat
        # (per node, not per anchor that heard it).
        assert 2 <= n[N1] <= 2 + elapsed // 2, n
        assert 1 <= n[N2] <= 2 + elapsed // 2, n
        assert n[SENSOR] >= 10, n
        # Every record that goes out for the sensor says something new.
        data = [r["ManufactorData"] for r in c.records() if r["MAC"] == SENSOR]
        assert all(a != b for a, b in zip(data, data[1:])), data
    assert every[N1] > 10 * per_mac(clients[0].records())[N1], every


def test_node_anchors_and_the_nearest(sim, gateway):
    g = start(sim, gateway)

    def anchors_of(mac, n):
        status, _, body, _ = call(g.http, "GET", f"/Node/{mac}/Anchors")
        if status != 200:
            return None
        j = json.loads(body)
        return j if len(j["Anchors"]) == n else None
    j = eventually(lambda: anchors_of(N1, 3), "three anchors of N1")
    assert list(j) == ["MAC", "Nearest", "Anchors"] and j["MAC"] == N1
    for a in j["Anchors"]:
        assert list(a) == ["AnchorID", "RSSI", "Smoothed", "Time"], a
        assert isinstance(a["RSSI"], int) and abs(a["Smoothed"] - a["RSSI"]) <= 10, a
    smoothed = [a["Smoothed"] for a in j["Anchors"]]
    assert smoothed == sorted(smoothed, reverse=True)
    # The nearest is the best anchor, or one within the hysteresis of it.
    nearest = next(a for a in j["Anchors"] if a["AnchorID"] == j["Nearest"])
    assert nearest["Smoothed"] >= smoothed[0] - 3, j
    j2 = eventually(lambda: anchors_of(N2.upper(), 2), "two anchors of N2")
    assert {a["AnchorID"] for a in j2["Anchors"]} == {"line1-01", "line1-02"} and j2["MAC"] == N2
    status, _, body, _ = call(g.http, "GET", "/Node/d0:07:00:00:00:99/Anchors")
    assert status == 404 and json.loads(body)["message"] == "Could not find Node with MAC: d0:07:00:00:00:99"
    # The node's own record keeps its five sightings.
    status, _, body, _ = call(g.http, "GET", f"/Node/{N1}")
    assert status == 200 and len(json.loads(body)["AnchorList"]) == 5


def test_node_table_keeps_its_bound(sim, gateway):
    g = start(sim, gateway, scenario="anchors: 3\npopulation: {count: 24, seed: 3}\n", env={"TAVIK_NODES_MAX": "8"})
    s = scrape_until(g.http, lambda s: value(s, "tavik_nodes_forgotten_total") >= 20, timeout=scaled(60))
    assert value(s, "tavik_nodes") == 8
    status, _, body, _ = call(g.http, "GET", "/Nodes")
    assert status == 200 and 1 <= len(json.loads(body)) <= 8


def test_mqtt_filters_policy_and_node_topics(sim, gateway, broker):
    b = broker()
    # Each node topic holds one advertisement's observation with every anchor that heard it: advertisements
    # far enough apart, and a window wide enough, that a busy machine cannot split one.
    g = start(sim, gateway, scenario=NODES.replace("interval_ms: 50", "interval_ms: 300"),
              env={"TAVIK_MQTT_OBSERVATIONS": "1", "TAVIK_OBSERVE_WINDOW_MS": "200",
                   "TAVIK_MQTT_FILTER": f"policy=changed&heartbeat=2&mac={N1},c1:7b"})
    sub = Subscriber(b.port)
    try:
        put_mqtt(g, port=b.port)
        t0 = time.monotonic()
        until(lambda: time.monotonic() - t0 >= 4.5 and
              sum(1 for t, _, _ in sub.all() if t == f"BLE/node/{SENSOR}") >= 10, "4.5 s of messages",
              timeout=scaled(60))
        elapsed = time.monotonic() - t0
        got = sub.all()
    finally:
        sub.close()
    count = {}
    for topic, payload, _ in got:
        parts = topic.split("/")
        assert len(parts) == 3 and parts[0] == "BLE", topic
        p = json.loads(payload)
        assert p["MAC"] in (N1, SENSOR) and parts[2] == p["MAC"], topic
        if parts[1] == "node":
            assert list(p) == keys_of(p) and {a["AnchorID"] for a in p["Anchors"]} == HEARD_BY[p["MAC"]], p
        else:
            assert parts[1] == p["AnchorID"], topic
        kind = "node" if parts[1] == "node" else "record"
        count[(kind, p["MAC"])] = count.get((kind, p["MAC"]), 0) + 1
    for kind in ("node", "record"):
        assert 1 <= count.get((kind, N1), 0) <= 2 + elapsed // 2, count
        assert count.get((kind, SENSOR), 0) >= 10, count


def test_a_stalled_observation_client_is_dropped_while_a_normal_one_keeps_up(sim, gateway):
    # Flooded reports each make an observation of their own: some 300 kB/s of events per client.
    s = sim("--flood-rate", "500", scenario="anchors: 3\n")
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 3, "scan": True}},
                env_extra={"TAVIK_STREAM_BACKLOG_BYTES": str(1 << 20)})
    g.up()
    base = figures(g.proc.p.pid)
    normal = observations(g.http)
    normal.wait(lambda c: len(c.events) >= 200, what="observations")
    stalled = observations(g.http, rcvbuf=4096, read=False)
    try:
        scrape_until(g.http, lambda s: value(s, "tavik_stream_clients_dropped_total", stream="http_observations") == 1
                     and value(s, "tavik_stream_clients", stream="http_observations") == 1)
        assert re.search(r"http observation stream: dropped client 127\.0\.0\.1:\d+: \d+ bytes behind, past the "
                         r"backlog limit of 1048576 bytes", g.proc.stderr())
        n = len(normal.events)
        normal.wait(lambda c: len(c.events) >= n + 1000, what="observations after the drop")
        assert normal.ended is None
    finally:
        stalled.close()
        normal.close()
    scrape_until(g.http, lambda s: value(s, "tavik_stream_clients", stream="http_observations") == 0)
    back_to_baseline(g.proc, base)
