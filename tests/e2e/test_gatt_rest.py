"""GATT over REST against Tavik-Sim: a connected node's profile, reads by
characteristic UUID and by handle (long values whole), writes with and
without response and by prepared writes, their errors, the writer scope in
authenticated mode, and hostile nodes that never answer a write or hang up
in the middle of one: each costs only its own link."""
import json
import re
import threading

import pytest

from conftest import scaled
from rig import back_to_baseline, figures, gateway, sim  # noqa: F401 (fixtures)
from test_rest import JSON, TEXT, call, err, eventually, msg
from test_rest_auth import TOKEN_FILE, WRITE, bearer, keys  # noqa: F401 (fixture)

SIM_SERVICE = "7a0c0001-5b1d-4e6a-9c3e-1f2d3c4b5a69"
SIM_LONG = "7a0c0003-5b1d-4e6a-9c3e-1f2d3c4b5a69"
NODE = "C1:00:00:00:00:01"
SILENT = "c1:00:00:00:00:20"      # never answers a write
HANGS_UP = "c1:00:00:00:00:21"    # drops the link at its second write request

SCENARIO = f"""
anchors: 2
nodes:
  - address: c1:00:00:00:00:01
    random: true
    interval_ms: 100
    gatt:
      - uuid: "1800"
        characteristics: [{{uuid: 2a00, value: Thermo-1}}]
      - uuid: 180f
        characteristics: [{{uuid: 2a19, hex: "64", properties: [read, notify]}}]
      - uuid: {SIM_SERVICE}
        characteristics:
          - {{uuid: {SIM_LONG}, size: 120}}
          - {{uuid: 2a3d, value: hello, properties: [read, write]}}
          - {{uuid: 2a3e, hex: "00", properties: [read, write_without_response]}}
          - {{uuid: 2a3f, size: 300, properties: [read, write]}}
  - {{address: {SILENT}, random: true, interval_ms: 100, faults: {{silent_on_write: true}}}}
  - {{address: {HANGS_UP}, random: true, interval_ms: 100, faults: {{disconnect_on_write: 2}}}}
"""

# The node's table as the simulator lays it out: each service's declaration,
# then per characteristic its declaration, its value and a CCCD when it notifies.
PROFILE = {"MAC": NODE.lower(), "Services": [
    {"UUID": "1800", "Handle": 1, "EndHandle": 3, "Characteristics": [
        {"UUID": "2a00", "Properties": ["read"], "Handle": 2, "ValueHandle": 3, "Descriptors": []}]},
    {"UUID": "180f", "Handle": 4, "EndHandle": 7, "Characteristics": [
        {"UUID": "2a19", "Properties": ["read", "notify"], "Handle": 5, "ValueHandle": 6,
         "Descriptors": [{"UUID": "2902", "Handle": 7}]}]},
    {"UUID": SIM_SERVICE.replace("-", ""), "Handle": 8, "EndHandle": 16, "Characteristics": [
        {"UUID": SIM_LONG.replace("-", ""), "Properties": ["read"], "Handle": 9, "ValueHandle": 10, "Descriptors": []},
        {"UUID": "2a3d", "Properties": ["read", "write"], "Handle": 11, "ValueHandle": 12, "Descriptors": []},
        {"UUID": "2a3e", "Properties": ["read", "write_without_response"], "Handle": 13, "ValueHandle": 14,
         "Descriptors": []},
        {"UUID": "2a3f", "Properties": ["read", "write"], "Handle": 15, "ValueHandle": 16, "Descriptors": []}]},
]}


def counting(n):
    return bytes(i % 256 for i in range(n)).hex()


def wrote(n, handle, anchor="line1-1", mac=NODE):
    return f"Anchor: {anchor} wrote {n} bytes to handle {handle} of Node: {mac}!"


def start(sim, gateway, env=None, args=(), files=None):
    s = sim(scenario=SCENARIO)
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 2}}, env_extra=env, args=args, files=files)
    g.up()
    return s, g


def run(g, cases, headers=()):
    """A table of (method, path, content type of the body or None, body,
    status, reply type, reply body)."""
    for method, path, ctype, body, status, rtype, want in cases:
        h = list(headers) + ([("Content-Type", ctype)] if ctype else [])
        got = call(g.http, method, path, h, body)
        assert got[:3] == (status, rtype, want), (method, path, body and body[:40])


def connect(g, anchor, mac, headers=()):
    got = call(g.http, "PUT", f"/Anchor/{anchor}/Connect/{mac}", headers)
    assert got[:3] == (200, TEXT, f"Anchor: {anchor} is connected to Node: {mac}!"), got


def test_profile_reads_and_writes(sim, gateway):
    s, g = start(sim, gateway)
    connect(g, "line1-1", NODE)
    at = f"/Anchor/line1-1/{{}}/{NODE}"
    svc, char, handle, write = (at.format(r) for r in ("Services", "Char", "Handle", "Write"))
    profile = json.dumps(PROFILE, separators=(",", ":")) + "\n"
    P = "text/plain"
    run(g, [
        ("GET", svc, None, None, 200, JSON, profile),
        ("GET", svc + "?refresh", None, None, 200, JSON, profile),
        ("GET", f"/Anchor/line1-01/Services/{NODE.lower()}?refresh=false", None, None, 200, JSON, profile),
        # By UUID: 16-bit, its 128-bit form, 128-bit with and without dashes, any case.
        ("GET", f"{char}/2a00", None, None, 200, TEXT, b"Thermo-1".hex()),
        ("GET", f"{char}/00002A00-0000-1000-8000-00805F9B34FB", None, None, 200, TEXT, b"Thermo-1".hex()),
        ("GET", f"{char}/{SIM_LONG}", None, None, 200, TEXT, counting(120)),   # six answers at MTU 23
        ("GET", f"{char}/{SIM_LONG.replace('-', '').upper()}", None, None, 200, TEXT, counting(120)),
        ("GET", f"{handle}/10", None, None, 200, TEXT, counting(120)),          # the handle read is long too
        ("GET", f"{char}/2a99", None, None, 404, JSON, err(404, "Could not find Characteristic with UUID: 2a99")),
        ("GET", f"{char}/12345678", None, None, 400, JSON, msg(
            "Invalid format for parameter UUID: value '12345678' is not a 16-bit (4 hex digits) or 128-bit "
            "(32 hex digits) UUID")),
        ("GET", f"{char}/2a0", None, None, 400, JSON, msg(
            "Invalid format for parameter UUID: value '2a0' is not a 16-bit (4 hex digits) or 128-bit "
            "(32 hex digits) UUID")),
        # Writes, read back.
        ("PUT", f"{write}/12", P, "0102ff", 200, TEXT, wrote(3, 12)),
        ("GET", f"{char}/2a3d", None, None, 200, TEXT, "0102ff"),
        ("PUT", f"{write}/12", None, "CAFE\n", 200, TEXT, wrote(2, 12)),         # no type, a line break after
        ("GET", f"{handle}/12", None, None, 200, TEXT, "cafe"),
        ("PUT", f"{write}/14?response=false", P, "a5" * 20, 200, TEXT, wrote(20, 14)),   # MTU - 3
        ("GET", f"{handle}/14", None, None, 200, TEXT, "a5" * 20),
        ("PUT", f"{write}/16", P, "11" * 21, 200, TEXT, wrote(21, 16)),         # one past a write: prepared
        ("GET", f"{handle}/16", None, None, 200, TEXT, "11" * 21),
        ("PUT", f"{write}/16?response=true", P, counting(512), 200, TEXT, wrote(512, 16)),
        ("GET", f"{char}/2a3f", None, None, 200, TEXT, counting(512)),
        # Refused before the node hears of it, or by the node.
        ("PUT", f"{write}/16", P, counting(513), 400, JSON, err(400, "Invalid value: 513 bytes, at most 512")),
        ("PUT", f"{write}/14?response=false", P, "a5" * 21, 400, JSON, err(
            400, "can't write handle: value of 21 bytes does not fit one write without response (at most 20)")),
        ("PUT", f"{write}/12", P, "", 400, JSON,
         err(400, "Invalid value: the body is empty, want the value as hex digits")),
        ("PUT", f"{write}/12", P, "abc", 400, JSON, err(400, 'Invalid value: "abc" is not hex digits, two a byte')),
        ("PUT", f"{write}/12", P, "zz", 400, JSON, err(400, 'Invalid value: "zz" is not hex digits, two a byte')),
        ("PUT", f"{write}/12", "application/json", '"00"', 400, JSON,
         err(400, 'unsupported media type "application/json", want text/plain')),
        ("PUT", f"{write}/12?response=maybe", P, "00", 400, JSON, err(400, "Invalid response parameter: maybe")),
        ("PUT", f"{write}/3", P, "00", 400, JSON, err(400, "can't write handle: write not permitted")),
        ("PUT", f"{write}/99", P, "00", 400, JSON, err(400, "can't write handle: invalid handle")),
        ("PUT", f"{write}/65536", P, "00", 400, JSON, err(400, "can't write handle: handle 65536 out of range")),
        ("PUT", f"{write}/x", P, "00", 400, JSON,
         msg("Invalid format for parameter Handle: value 'x' is not a decimal integer")),
        ("GET", f"{handle}/12", None, None, 200, TEXT, "cafe"),                 # nothing refused was written
        ("GET", f"{handle}/16", None, None, 200, TEXT, counting(512)),
        # Another anchor, another line, no such anchor.
        ("GET", f"/Anchor/line1-2/Services/{NODE}", None, None, 400, JSON, err(400, "it's not connected")),
        ("GET", f"/Anchor/line1-2/Char/{NODE}/2a00", None, None, 400, JSON, err(400, "it's not connected")),
        ("PUT", f"/Anchor/line1-2/Write/{NODE}/12", P, "00", 400, JSON, err(400, "it's not connected")),
        ("GET", f"/Anchor/line9-1/Services/{NODE}", None, None, 400, JSON, err(400, "line9 doesn't exist")),
    ])
    # Each route printed its trace line.
    out = g.proc.stdout()
    for op in ("GetAnchorServices", "GetAnchorChar", "PutAnchorWrite"):
        assert f"{op} called!\n" in out
    # The handle route's PUT still ends the link; the profile goes with it.
    assert call(g.http, "PUT", f"{handle}/12")[:3] == (200, TEXT, f"Anchor: line1-1 is disconnected from Node: {NODE}!")
    g.proc.wait_for(f"\n{NODE.lower()} disconnected\n")
    assert call(g.http, "GET", svc)[:3] == (400, JSON, err(400, "it's not connected"))


def test_nodes_that_never_answer_a_write_or_hang_up_in_one_cost_only_their_link(sim, gateway):
    s, g = start(sim, gateway, env={"TAVIK_ATT_TIMEOUT_MS": str(int(scaled(1.5) * 1000))})
    connect(g, "line1-1", NODE)
    assert call(g.http, "GET", f"/Anchor/line1-1/Char/{NODE}/2a00")[0] == 200
    base = figures(g.proc.p.pid)
    connect(g, "line1-2", SILENT)

    done = {}
    t = threading.Thread(target=lambda: done.update(
        w=call(g.http, "PUT", f"/Anchor/line1-2/Write/{SILENT}/3", [("Content-Type", "text/plain")], "00")))
    t.start()
    s.wait_for("write not answered")
    # While that write waits, the other anchor's link answers.
    assert call(g.http, "GET", f"/Anchor/line1-1/Char/{NODE}/{SIM_LONG}")[:3] == (200, TEXT, counting(120))
    t.join(scaled(30))
    assert done["w"][:3] == (400, JSON, err(400, "can't write handle: ATT request timeout: req timeout"))
    # The timed-out link is ended and its slot freed.
    g.proc.wait_for(f"\n{SILENT} disconnected\n")
    assert call(g.http, "GET", f"/Anchor/line1-2/Services/{SILENT}")[:3] == (400, JSON, err(400, "it's not connected"))

    # A long write: the first part is taken, the link drops at the second.
    connect(g, "line1-2", HANGS_UP)
    got = call(g.http, "PUT", f"/Anchor/line1-2/Write/{HANGS_UP}/3", [("Content-Type", "text/plain")], "00" * 40)
    assert got[:2] == (400, JSON) and json.loads(got[2])["message"].startswith("can't write handle: "), got
    s.wait_for("node hangs up on write 2")
    g.proc.wait_for(f"\n{HANGS_UP} disconnected\n")
    assert call(g.http, "PUT", f"/Anchor/line1-2/Write/{HANGS_UP}/3", [("Content-Type", "text/plain")], "00")[:3] == (
        400, JSON, err(400, "it's not connected"))

    assert call(g.http, "PUT", f"/Anchor/line1-1/Write/{NODE}/12", [("Content-Type", "text/plain")], "0a")[:3] == (
        200, TEXT, wrote(1, 12))
    assert call(g.http, "GET", f"/Anchor/line1-1/Handle/{NODE}/12")[:3] == (200, TEXT, "0a")
    back_to_baseline(g.proc, base)


def test_writes_need_the_writer_token(sim, gateway, keys):
    s, g = start(sim, gateway, args=["--server.jwt"], files={"ecprivatekey.pem": keys["ours"].read_bytes()})
    tokens = dict(re.fullmatch(r"(Reader|Writer) token (\S+)", l).groups()
                  for l in (g.dir / TOKEN_FILE).read_text().splitlines() if l.strip())
    reader, writer = bearer(tokens["Reader"]), bearer(tokens["Writer"])
    connect(g, "line1-1", NODE, writer)
    at = f"/Anchor/line1-1/{{}}/{NODE}"
    P = "text/plain"
    run(g, [("GET", at.format("Char") + "/2a00", None, None, 200, TEXT, b"Thermo-1".hex()),
            ("GET", at.format("Services"), None, None, 200, JSON, json.dumps(PROFILE, separators=(",", ":")) + "\n"),
            ("PUT", at.format("Write") + "/12", P, "00", 403, JSON, msg(WRITE))], reader)
    run(g, [("PUT", at.format("Write") + "/12", P, "7f", 200, TEXT, wrote(1, 12)),
            ("PUT", at.format("Write") + "/12?response=maybe", P, "00", 400, JSON, msg(
                "parameter \"response\" in query has an error: value \"maybe\" is not a boolean")),
            ("PUT", at.format("Write") + "/12", "application/json", '"00"', 400, JSON, msg(
                "request body has an error: header Content-Type has unexpected value \"application/json\"")),
            ("GET", at.format("Handle") + "/12", None, None, 200, TEXT, "7f")], writer)
