"""The REST API of the real gateway in open mode, against Tavik-Sim: every
route's main path and errors with exact status, content type and body, the
two error shapes, pretty, the framework's answers, scanning switched over
REST, and a node connected, read and disconnected over REST."""
import gzip
import http.client
import json
import re
import shutil
import socket
import subprocess
import threading
import time

import pytest
import requests

from conftest import scaled
from rig import StreamClient, gateway, parse, sim  # noqa: F401 (fixtures)

JSON = "application/json; charset=UTF-8"
TEXT = "text/plain; charset=UTF-8"
MIB = 1 << 20


def call(port, method, path, headers=(), body=None):
    """One request exactly as given (path bytes, repeated headers); returns
    (status, content type or None, body text, header list)."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        c.putrequest(method, path, skip_accept_encoding=True)
        for k, v in headers:
            c.putheader(k, v)
        if body is not None:
            c.putheader("Content-Length", str(len(body)))
        c.endheaders(body.encode() if isinstance(body, str) else body)
        r = c.getresponse()
        data = r.read()
        return r.status, r.getheader("Content-Type"), data.decode("utf-8", "replace"), r.getheaders()
    finally:
        c.close()


def msg(text):
    """An error raised before a handler runs."""
    return json.dumps({"message": text}, separators=(",", ":")) + "\n"


def err(code, text):
    """A handler's Error record."""
    return json.dumps({"code": code, "message": text}, separators=(",", ":")) + "\n"


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False) + "\n"


def check(g, cases):
    """Runs a table of (method, path, headers, body, status, content type,
    reply body, trace line); the trace line is printed once, or, when None,
    no operation ran."""
    for method, path, headers, body, status, ctype, want, trace in cases:
        before = len(g.proc.stdout())
        got = call(g.http, method, path, headers, body)
        assert got[:3] == (status, ctype, want), (method, path, headers, body)

        def since():
            return "\n".join(l for l in g.proc.stdout()[before:].split("\n") if not l.startswith('{"time"'))

        if trace is None:
            assert "called!" not in since(), (method, path, since())
        else:
            # The line may reach the file a moment after the answer (a slow or emulated process).
            out = eventually(lambda: (lambda o: o if trace + "\n" in o else None)(since()), f"trace {trace!r}",
                             timeout=scaled(10))
            assert out.count(trace + "\n") == 1 and out.count("called!") == 1, (method, path, out)


def line_json(name, port, anchors=2, scan=False):
    return {"Name": name, "advertise": False, "anchors": anchors, "description": "", "enabled": True, "scan": scan,
            "udp": False, "url": f"127.0.0.1:{port}"}


def start(sim, gateway, scenario="anchors: 2\n", env=None, **line):
    s = sim(scenario=scenario)
    keys = {"url": f"127.0.0.1:{s.port}", "anchors": 2, **line}
    g = gateway({"line1": keys}, env_extra=env)
    g.up()
    g.base = f"http://127.0.0.1:{g.http}"
    return s, g


def eventually(cond, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while True:
        got = cond()
        if got:
            return got
        if time.monotonic() > deadline:
            pytest.fail(f"no {what} within {timeout}s")
        time.sleep(0.05)


# --- reading the tables and the errors around them --------------------------------------------


def test_reads_errors_and_the_framework_answers(sim, gateway):
    s, g = start(sim, gateway)
    line1 = compact(line_json("line1", s.port))
    mqtt = compact({"enabled": False, "passwd": "", "port": 1883, "qos": 0, "topic": "BLE", "url": "localhost",
                    "user": ""})
    bind = "Invalid format for parameter "
    C1 = [("connect", "1")]
    check(g, [
        # Tables; an empty one is null, not [].
        ("GET", "/Lines", (), None, 200, JSON, "[" + line1[:-1] + "]\n", "GetLines called!"),
        ("GET", "/Line/Line1", (), None, 200, JSON, line1, "GetLine called!"),
        ("GET", "/Line/li%6Ee1", (), None, 200, JSON, line1, "GetLine called!"),
        ("GET", "/Routers", (), None, 200, JSON, "null\n", "GetRouters called!"),
        ("GET", "/Nodes", (), None, 200, JSON, "null\n", "GetNodes called!"),
        ("GET", "/Anchors/line1", (), None, 200, JSON, "null\n", "GetAnchors called!"),
        ("GET", "/Anchor/x-1", (), None, 200, JSON, "null\n", "GetAnchor called!"),
        ("GET", "/Mqtt", (), None, 200, JSON, mqtt, "GetMqtt called!"),
        # Handler errors: an Error record; texts keep the case the client sent, node keys are lowered.
        ("GET", "/Line/NoPe", (), None, 404, JSON, err(404, "Could not find Link with name: NoPe"), "GetLine called!"),
        ("DELETE", "/Line/NoPe", (), None, 404, JSON, err(404, "Could not find Link with name: NoPe"),
         "DeleteLine called!"),
        ("GET", "/Node/D3:9A:DE:EB:21:F7", (), None, 404, JSON,
         err(404, "Could not find Node with MAC: d3:9a:de:eb:21:f7"), "GetNode called!"),
        ("GET", "/Node/D3:9A/Broadcast", (), None, 404, JSON, err(404, "Could not find Node with Addr: d3:9a"),
         "GetNodeBroadcast called!"),
        ("PUT", "/Node/D3:9A/Broadcast", C1, None, 404, JSON, err(404, "Could not find Node with Address: d3:9a"),
         "PutNodeBroadcast called!"),
        ("PUT", "/Anchor/line1-1/Scan/yes", (), None, 400, JSON, err(400, "Invalid OnOff parameter: yes"),
         "PutAnchorScan called!"),
        ("PUT", "/Anchor/line1-1/Broadcast/Of", (), None, 400, JSON, err(400, "Invalid OnOff parameter: Of"),
         "PutAnchorBroadcast called!"),
        ("PUT", "/Anchor/line9-1/Scan/on", (), None, 400, JSON, err(400, "line9 doesn't exist"),
         "PutAnchorScan called!"),
        ("PUT", "/Anchor/LINE1-3/Broadcast/on", (), None, 400, JSON, err(400, "line1 has no node: 3"),
         "PutAnchorBroadcast called!"),
        ("PUT", "/Anchor/line1-x/Scan/off", (), None, 400, JSON, err(400, "line1 has no node: 0"),
         "PutAnchorScan called!"),
        ("PUT", "/Anchor/line1/Connect/m", (), None, 400, JSON, err(400, "line1 has no node: 0"),
         "PutAnchorConnect called!"),
        ("PUT", "/Anchor/line1-1/Disconnect/m", (), None, 400, JSON, err(400, "not connected"),
         "PutAnchorDisconnect called!"),
        ("GET", "/Anchor/line1-2/Handle/m/3", (), None, 400, JSON, err(400, "it's not connected"),
         "GetAnchorHandle called!"),
        ("PUT", "/Anchor/line1-20/Handle/m/3", (), None, 400, JSON, err(400, "line1 has no node: 20"),
         "PutAnchorHandle called!"),
        # Binding errors: the framework's shape, and no operation runs.
        ("GET", "/Node/a%zz", (), None, 400, JSON,
         msg(bind + "MAC: error unescaping path parameter 'MAC': invalid URL escape \"%zz\""), None),
        ("GET", "/Line/", (), None, 400, JSON, msg(bind + "Name: parameter 'Name' is empty, can't bind its value"),
         None),
        ("PUT", "/Anchor//Scan/on", (), None, 400, JSON,
         msg(bind + "AnchorID: parameter 'AnchorID' is empty, can't bind its value"), None),
        ("PUT", "/Anchor/line1-1/Broadcast/", (), None, 400, JSON,
         msg(bind + "OnOff: parameter 'OnOff' is empty, can't bind its value"), None),
        ("GET", "/Anchors/%", (), None, 400, JSON,
         msg(bind + "Line: error unescaping path parameter 'Line': invalid URL escape \"%\""), None),
        ("GET", "/Anchor/line1-1/Handle/d3:9a:de:eb:21:f7/x", (), None, 400, JSON,
         msg(bind + "Handle: value 'x' is not a decimal integer"), None),
        ("PUT", "/Anchor/line1-1/Handle/m/2147483648", (), None, 400, JSON,
         msg(bind + "Handle: value '2147483648' overflows destination of type: int32"), None),
        ("GET", "/Anchor/line1-1/Handle/m/-2147483649", (), None, 400, JSON,
         msg(bind + "Handle: value '-2147483649' overflows destination of type: int32"), None),
        # Left to right: the first parameter that fails is the one reported.
        ("GET", "/Anchor/%zz/Handle//x", (), None, 400, JSON,
         msg(bind + "AnchorID: error unescaping path parameter 'AnchorID': invalid URL escape \"%zz\""), None),
        ("PUT", "/Node/x/Broadcast", (), None, 400, JSON, msg("Header parameter connect is required, but not found"),
         None),
        ("PUT", "/Node/x/Broadcast", [("connect", "yes")], None, 400, JSON,
         msg(bind + "connect: value 'yes' is not a boolean"), None),
        ("PUT", "/Node/x/Broadcast", [("Connect", "1"), ("CONNECT", "1")], None, 400, JSON,
         msg("Expected one value for connect, got 2"), None),
        ("PUT", "/Node/x/Broadcast", [("connect", "")], None, 400, JSON,
         msg(bind + "connect: parameter 'connect' is empty, can't bind its value"), None),
        ("PUT", "/Node//Broadcast", [], None, 400, JSON, msg(bind + "MAC: parameter 'MAC' is empty, can't bind its value"),
         None),
        # A path near the 2048-byte limit is matched like any other.
        ("GET", "/Node/" + "A" * 2000, (), None, 404, JSON, err(404, "Could not find Node with MAC: " + "a" * 2000),
         "GetNode called!"),
        # Paths and methods without a route.
        ("GET", "/nowhere", (), None, 404, JSON, msg("Not Found"), None),
        ("GET", "/lines", (), None, 404, JSON, msg("Not Found"), None),
        ("GET", "/Lines/", (), None, 404, JSON, msg("Not Found"), None),
        ("GET", "/Anchor/a/b", (), None, 404, JSON, msg("Not Found"), None),
        ("POST", "/Lines", (), "", 405, JSON, msg("Method Not Allowed"), None),
        ("DELETE", "/Mqtt", (), None, 405, JSON, msg("Method Not Allowed"), None),
        ("GET", "/Anchor/line1-1/Scan/on", (), None, 405, JSON, msg("Method Not Allowed"), None),
        ("HEAD", "/nowhere", (), None, 404, JSON, "", None),
        ("HEAD", "/Mqtt", (), None, 200, JSON, "", "GetMqtt called!"),
        # pretty, with any value, in both error shapes too.
        ("GET", "/Line/line1?pretty", (), None, 200, JSON, json.dumps(line_json("line1", s.port), indent=2) + "\n",
         "GetLine called!"),
        ("GET", "/Routers?a=1&pretty=0", (), None, 200, JSON, "null\n", "GetRouters called!"),
        ("GET", "/Line/x?pretty=no", (), None, 404, JSON,
         json.dumps({"code": 404, "message": "Could not find Link with name: x"}, indent=2) + "\n", "GetLine called!"),
        ("GET", "/Line/?pretty", (), None, 400, JSON,
         json.dumps({"message": bind + "Name: parameter 'Name' is empty, can't bind its value"}, indent=2) + "\n",
         None),
        ("GET", "/nowhere?pretty", (), None, 404, JSON, '{\n  "message": "Not Found"\n}\n', None),
        ("GET", "/Line/line1?prettyx=1", (), None, 200, JSON, line1, "GetLine called!"),
    ])
    # 405 names the path's methods; HEAD tells the GET body's length.
    assert ("Allow", "GET, HEAD, PUT") in call(g.http, "DELETE", "/Mqtt")[3]
    assert ("Content-Length", str(len(mqtt))) in call(g.http, "HEAD", "/Mqtt")[3]
    assert g.proc.p.poll() is None


# --- changing the tables -----------------------------------------------------------------------


def test_line_routes_replace_and_delete_entries(sim, gateway):
    s, g = start(sim, gateway)
    ct = [("Content-Type", "application/json")]
    other = {"Name": "other", "advertise": True, "anchors": 1, "description": "d", "enabled": True, "scan": False,
             "udp": True, "url": "10.0.0.1:1"}
    stored = {**other, "Name": "line1"}
    shouted = {k.upper(): v for k, v in other.items()} | {"extra": [1]}
    bad = err(400, "Invalid format for Line")
    zero = {"Name": "a", "advertise": False, "anchors": 0, "description": "", "enabled": False, "scan": False,
            "udp": False, "url": ""}
    listed = {"Name": "x", "advertise": False, "anchor": [{"AnchorID": 7, "MAC": "m"}, {"AnchorID": None}],
              "anchors": 0, "description": "", "enabled": False, "scan": False, "udp": False, "url": ""}
    check(g, [
        # The body's Name gives way to the path's name, lowered; keys match any case.
        ("PUT", "/Line/Line1", ct, json.dumps(shouted), 201, JSON, compact(stored), "PutLine called! (Line1)"),
        ("GET", "/Line/LINE1", (), None, 200, JSON, compact(stored), "GetLine called!"),
        # The anchor lookup sees the new record at once.
        ("PUT", "/Anchor/line1-2/Scan/on", (), None, 400, JSON, err(400, "line1 has no node: 2"),
         "PutAnchorScan called!"),
        # An empty body is the zero record, whatever the content type; so is JSON null.
        ("PUT", "/Line/a", (), "", 201, JSON, compact(zero), "PutLine called! (a)"),
        ("PUT", "/Line/a", [("Content-Type", "text/plain")], "", 201, JSON, compact(zero), "PutLine called! (a)"),
        ("PUT", "/Line/a", [("Content-Type", "Application/JSON; charset=utf-8")], "null", 201, JSON, compact(zero),
         "PutLine called! (a)"),
        ("PUT", "/Line/x", ct, json.dumps(listed), 201, JSON, compact(listed), "PutLine called! (x)"),
        # A line stored over REST has no run-time entry.
        ("PUT", "/Line/line7", ct, '{"anchors": 2}', 201, JSON,
         compact({**zero, "Name": "line7", "anchors": 2}), "PutLine called! (line7)"),
        ("PUT", "/Anchor/line7-2/Scan/on", (), None, 400, JSON, err(400, "line7 doesn't exist"),
         "PutAnchorScan called!"),
        # Bodies that do not decode leave the table as it was.
        ("PUT", "/Line/line1", [("Content-Type", "text/plain")], "{}", 400, JSON, bad, "PutLine called! (line1)"),
        ("PUT", "/Line/line1", (), "{}", 400, JSON, bad, "PutLine called! (line1)"),
        # Bytes that are not UTF-8 in the content type or in a key.
        ("PUT", "/Line/line1", [("Content-Type", "\xf2")], "{}", 400, JSON, bad, "PutLine called! (line1)"),
        ("PUT", "/Line/line1", [("Content-Type", "application/js\xc3; x=\xe2\x82")], "{}", 400, JSON, bad,
         "PutLine called! (line1)"),
        ("PUT", "/Line/line1", ct, b'{"k\xf2y": 1}', 400, JSON, bad, "PutLine called! (line1)"),
        ("PUT", "/Line/line1", ct, '{"anchors": 1', 400, JSON, bad, "PutLine called! (line1)"),
        ("PUT", "/Line/line1", ct, '{"anchors": "1"}', 400, JSON, bad, "PutLine called! (line1)"),
        ("PUT", "/Line/line1", ct, '{"anchors": 2147483648}', 400, JSON, bad, "PutLine called! (line1)"),
        ("PUT", "/Line/line1", ct, '[{"anchors": 1}]', 400, JSON, bad, "PutLine called! (line1)"),
        ("PUT", "/Line/line1", ct, '{"anchor": [1]}', 400, JSON, bad, "PutLine called! (line1)"),
        ("PUT", "/Line/line1", ct, "[" * 30000 + "]" * 30000, 400, JSON, bad, "PutLine called! (line1)"),
        ("GET", "/Line/line1", (), None, 200, JSON, compact(stored), "GetLine called!"),
        # Deleting: 204 without a body or content type, then 404; the lookup no longer finds the line.
        ("DELETE", "/Line/Line1", (), None, 204, None, "", "DeleteLine called!"),
        ("DELETE", "/Line/Line1", (), None, 404, JSON, err(404, "Could not find Link with name: Line1"),
         "DeleteLine called!"),
        ("PUT", "/Anchor/line1-1/Scan/on", (), None, 400, JSON, err(400, "line1 doesn't exist"),
         "PutAnchorScan called!"),
        ("DELETE", "/Line/a", (), None, 204, None, "", "DeleteLine called!"),
        ("DELETE", "/Line/x", (), None, 204, None, "", "DeleteLine called!"),
        ("DELETE", "/Line/line7", (), None, 204, None, "", "DeleteLine called!"),
        ("GET", "/Lines", (), None, 200, JSON, "null\n", "GetLines called!"),
    ])
    # A name that needs escapes round-trips; control bytes in it do not break the trace line.
    r = requests.put(g.base + "/Line/caf%C3%A9%0Aa+b")
    assert (r.status_code, r.json()["Name"]) == (201, "caf\u00e9\na+b")
    assert "PutLine called! (caf\u00e9\\na+b)\n" in g.proc.stdout()
    assert requests.get(g.base + "/Line/CAF%C3%A9%0aA+B").json()["Name"] == "caf\u00e9\na+b"
    assert g.proc.p.poll() is None


def test_mqtt_settings_never_show_the_password(sim, gateway):
    s, g = start(sim, gateway)
    ct = [("Content-Type", "application/json")]
    want = {"enabled": True, "passwd": "********", "port": 8883, "qos": 1, "topic": "t", "url": "broker", "user": "u"}
    check(g, [
        ("PUT", "/Mqtt", ct, json.dumps({k: v for k, v in want.items() if k != "passwd"} | {"PassWD": "secret"}), 201,
         JSON, compact(want), "PutMqtt called!"),
        ("GET", "/Mqtt", (), None, 200, JSON, compact(want), "GetMqtt called!"),
        # Written back as read: the password stays set.
        ("PUT", "/Mqtt", ct, json.dumps({**want, "user": "v"}), 201, JSON, compact({**want, "user": "v"}),
         "PutMqtt called!"),
        ("PUT", "/Mqtt", ct, '{"qos": "1"}', 400, JSON, err(400, "Invalid format for MQTT Settings"),
         "PutMqtt called!"),
        ("PUT", "/Mqtt", [("Content-Type", "application/xml")], "<a/>", 400, JSON,
         err(400, "Invalid format for MQTT Settings"), "PutMqtt called!"),
        ("GET", "/Mqtt", (), None, 200, JSON, compact({**want, "user": "v"}), "GetMqtt called!"),
        # An empty password clears it.
        ("PUT", "/Mqtt", ct, '{"passwd": ""}', 201, JSON,
         compact({"enabled": False, "passwd": "", "port": 0, "qos": 0, "topic": "", "url": "", "user": ""}),
         "PutMqtt called!"),
    ])
    assert "secret" not in g.proc.stdout()


def test_bodies_past_the_limit_get_413_before_decoding(sim, gateway):
    # The table routes' own body cap is raised here to show the server's.
    s, g = start(sim, gateway, env={"TAVIK_REST_MAX_BODY_BYTES": str(2 * MIB)})
    big = '{"url": "' + "u" * (MIB - 10) + '"}'
    assert len(big) == MIB + 1
    for path, extra in (("/Line/big", ""), ("/Mqtt", ""), ("/Node/x/Broadcast", "connect: true\r\n")):
        before = g.proc.stdout()
        with socket.create_connection(("127.0.0.1", g.http), timeout=30) as sock:
            sock.sendall(f"PUT {path} HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n{extra}"
                         f"Content-Length: {len(big)}\r\n\r\n".encode())
            try:
                sock.sendall(big.encode())  # the gateway may have closed already
            except OSError:
                pass
            answer = b""
            try:
                while chunk := sock.recv(65536):
                    answer += chunk
            except ConnectionResetError:
                pass
        head, _, body = answer.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 413 Request Entity Too Large\r\n"), (path, head)
        assert b"\r\nContent-Type: application/json; charset=UTF-8\r\n" in head + b"\r\n"
        assert body.decode() == msg("Request Entity Too Large"), path
        assert "called!" not in g.proc.stdout()[len(before):]
    # At the limit the body is decoded.
    at = '{"url": "' + "u" * (MIB - 11) + '"}'
    got = call(g.http, "PUT", "/Line/big", [("Content-Type", "application/json")], at)
    assert (got[0], json.loads(got[2])["url"]) == (201, "u" * (MIB - 11))
    assert requests.get(g.base + "/Mqtt").json()["url"] == "localhost"


# --- nodes -------------------------------------------------------------------------------------

NODES = """
anchors: 2
nodes:
  - address: d3:9a:de:eb:21:f7
    interval_ms: 40
    name: Thermo-3
    manufacturer: "4c00"
    services16: [180f]
  - address: d0:00:00:00:00:0a
    interval_ms: 40
    raw: "040941ff42"
"""


def test_node_routes(sim, gateway):
    s, g = start(sim, gateway, scenario=NODES, scan=True)
    nodes = eventually(lambda: (lambda j: j if j and len(j) == 2 else None)(requests.get(g.base + "/Nodes").json()),
                       "two nodes")
    assert sorted(n["MAC"] for n in nodes) == ["d0:00:00:00:00:0a", "d3:9a:de:eb:21:f7"]
    for n in nodes:
        assert list(n) == ["AnchorList", "Connectable", "LastAnchor", "LastTime", "MAC", "ManufactorData", "Name",
                           "ServiceData", "Services"]
        assert len(n["AnchorList"]) == 5 and n["LastAnchor"] in ("line1-1", "line1-2")
    # A name that is not UTF-8 is answered with replacement characters.
    odd = next(n for n in nodes if n["MAC"] == "d0:00:00:00:00:0a")
    assert odd["Name"] == "A\ufffdB"
    r = requests.get(g.base + "/Node/D3:9A:DE:EB:21:F7")
    assert (r.status_code, r.headers["Content-Type"]) == (200, JSON)
    assert r.text.endswith("}\n")
    t = r.json()
    assert (t["MAC"], t["Name"], t["ManufactorData"], t["Services"]) == ("d3:9a:de:eb:21:f7", "Thermo-3", "4c00",
                                                                         "[180f]")
    for method, path, headers, trace in (("GET", "/Node/d3:9a:de:eb:21:f7/Broadcast", (), "GetNodeBroadcast called!"),
                                         ("PUT", "/Node/D3:9A:DE:EB:21:F7/Broadcast", [("connect", "False")],
                                          "PutNodeBroadcast called!"),
                                         ("GET", "/Node/d0:00:00:00:00:0A?pretty", (), "GetNode called!")):
        status, ctype, body, _ = call(g.http, method, path, headers)
        assert (status, ctype) == (200, JSON), path
        assert json.loads(body)["MAC"] in ("d3:9a:de:eb:21:f7", "d0:00:00:00:00:0a")
        assert trace + "\n" in g.proc.stdout()
    assert "\n  \"AnchorList\": [\n    {\n      \"AnchorID\": " in body
    # The list is shared between close requests and sent gzipped to clients that take it.
    def raw_nodes(accept):
        c = http.client.HTTPConnection("127.0.0.1", g.http, timeout=60)
        try:
            c.putrequest("GET", "/Nodes", skip_accept_encoding=True)
            if accept is not None:
                c.putheader("Accept-Encoding", accept)
            c.endheaders()
            r = c.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            c.close()
    for accept, zipped in ((None, False), ("gzip", True), ("deflate, gzip;q=0.5", True), ("gzip;q=0", False),
                           ("identity", False), ("x-gzip", True)):
        status, headers, data = raw_nodes(accept)
        assert (status, headers.get("Vary"), headers.get("Content-Encoding")) == (
            200, "Accept-Encoding", "gzip" if zipped else None), accept
        assert int(headers["Content-Length"]) == len(data)
        text = (gzip.decompress(data) if zipped else data).decode()
        assert text.endswith("]\n") and sorted(n["MAC"] for n in json.loads(text)) == sorted(n["MAC"] for n in nodes)
    # A later request sees later sightings: the shared list is made again.
    first = max(n["LastTime"] for n in nodes)
    eventually(lambda: max(n["LastTime"] for n in requests.get(g.base + "/Nodes").json()) > first, "newer sightings")
    # The node routes read the table while the scan handler writes it.
    errors = []

    def hammer():
        try:
            for _ in range(100):
                assert requests.get(g.base + "/Nodes").status_code == 200
        except Exception as e:  # noqa: BLE001 (reported below)
            errors.append(e)
    ts = [threading.Thread(target=hammer) for _ in range(3)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert not errors
    assert g.proc.p.poll() is None


def test_node_list_streamed_to_a_slow_reader_and_paged(sim, gateway):
    # 2,000 nodes: an answer of about a megabyte, read at some 80 kB/s (far longer than one write may take).
    s, g = start(sim, gateway, scenario="anchors: 2\npopulation: {count: 2000, seed: 3}\n", scan=True)
    eventually(lambda: len(requests.get(g.base + "/Nodes?limit=2000").json() or []) == 2000, "2000 nodes",
               timeout=scaled(60))
    c = socket.socket()
    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    c.connect(("127.0.0.1", g.http))
    c.settimeout(scaled(30))
    c.sendall(b"GET /Nodes HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    data, t0 = b"", time.monotonic()
    try:
        while chunk := c.recv(8192):
            data += chunk
            time.sleep(0.1)
    finally:
        c.close()
    took = time.monotonic() - t0
    head, body = data.split(b"\r\n\r\n", 1)
    assert b"Transfer-Encoding: chunked" in head
    text, rest = b"", body
    while True:
        size, rest = rest.split(b"\r\n", 1)
        n = int(size, 16)
        if n == 0:
            break
        text, rest = text + rest[:n], rest[n + 2:]
    nodes = json.loads(text)
    assert len(nodes) == 2000 and took > 6, took
    assert [n["MAC"] for n in nodes] == sorted(n["MAC"] for n in nodes)
    # Pages of 700 join to the same list of addresses.
    macs, after = [], ""
    while page := requests.get(g.base + "/Nodes", params={"limit": 700, **({"after": after} if after else {})}).json():
        assert len(page) <= 700
        macs += [n["MAC"] for n in page]
        after = page[-1]["MAC"]
    assert macs == [n["MAC"] for n in nodes]
    r = requests.get(g.base + "/Nodes?limit=0")
    assert (r.status_code, r.json()["code"]) == (400, 400)
    assert g.proc.p.poll() is None


# --- anchors: scanning and advertising over REST ------------------------------------------------

HEARD = """
anchors: 2
nodes:
  - address: d3:9a:de:eb:21:f7
    interval_ms: 20
"""


def test_scan_switched_over_rest_starts_and_stops_records(sim, gateway):
    s, g = start(sim, gateway, scenario=HEARD)
    c = StreamClient(g.scan)
    g.proc.wait_for("Got incoming Scan Server connection from: " + c.local)

    def anchors(lines):
        return [parse(l).anchor for l in lines]

    # Anchor 2 scans throughout and times the checks on anchor 1.
    r = requests.put(g.base + "/Anchor/line1-2/Scan/On")
    assert (r.status_code, r.headers["Content-Type"], r.text) == (200, TEXT, "Anchor: line1-2 is scanning!")
    lines = c.lines_until(lambda ls: anchors(ls).count("line1-02") >= 50, timeout=20)
    assert "line1-01" not in anchors(lines)

    r = requests.put(g.base + "/Anchor/LINE1-01/Scan/1")
    assert (r.status_code, r.text) == (200, "Anchor: LINE1-01 is scanning!")
    g.proc.wait_for("\nScanning Anchor:\tline1-01")
    # Again on: nothing more starts.
    assert requests.put(g.base + "/Anchor/line1-1/Scan/true").status_code == 200
    n = len(c.lines_until(lambda ls: anchors(ls[len(lines):]).count("line1-01") >= 20, timeout=20))
    assert g.proc.stdout().count("\nScanning Anchor:\tline1-01") == 1

    r = requests.put(g.base + "/Anchor/line1-1/Scan/OFF")
    assert (r.status_code, r.text) == (200, "Anchor: line1-1 doesn`t scan!")
    g.proc.wait_for("\nScanning stopped!")
    # Records already on their way may still come; after that window none does.
    lines = c.lines_until(lambda ls: anchors(ls[n:]).count("line1-02") >= 100, timeout=20)
    n = len(lines)
    lines = c.lines_until(lambda ls: anchors(ls[n:]).count("line1-02") >= 100, timeout=20)
    assert "line1-01" not in anchors(lines[n:])
    assert "retrying" not in g.proc.stdout()
    c.close()


def test_broadcast_switched_over_rest(sim, gateway):
    s, g = start(sim, gateway, scenario="anchors: 2\n")
    c = StreamClient(g.scan)
    assert requests.put(g.base + "/Anchor/line1-2/Scan/on").status_code == 200
    r = requests.put(g.base + "/Anchor/line1-1/Broadcast/on")
    assert (r.status_code, r.headers["Content-Type"], r.text) == (200, TEXT, "Anchor: line1-1 is broadcasting!")
    c.lines_until(lambda ls: any(parse(l).name == "line1-01" for l in ls), timeout=20)
    r = requests.put(g.base + "/Anchor/line1-1/Broadcast/0")
    assert (r.status_code, r.text) == (200, "Anchor: line1-1 doesn`t broadcast!")
    g.proc.wait_for("\nAdvertising stopped!")
    c.close()


# --- node connections --------------------------------------------------------------------------

GATT = """
anchors: 2
nodes:
  - address: c1:00:00:00:00:01
    random: true
    interval_ms: 100
    gatt:
      - uuid: "1800"
        characteristics: [{uuid: 2a00, value: Thermo-1}]
      - uuid: 180f
        characteristics: [{uuid: 2a19, hex: "0aff"}, {uuid: 2a1a, hex: ""}]
"""


def test_connect_read_and_disconnect_over_rest(sim, gateway):
    s, g = start(sim, gateway, scenario=GATT, env={"TAVIK_DIAL_TIMEOUT_MS": "1500"})
    mac = "C1:00:00:00:00:01"
    connected = f"Anchor: Line1-1 is connected to Node: {mac}!"
    gone = f"Anchor: Line1-1 is disconnected from Node: {mac}!"
    check(g, [
        ("PUT", f"/Anchor/Line1-1/Connect/{mac}", (), None, 200, TEXT, connected, "PutAnchorConnect called!"),
    ])
    out = g.proc.stdout()
    # The command gets the address lowered; the reply keeps what the client sent.
    assert "Dialing to specified address: c1:00:00:00:00:01\n" in out
    assert "Connected to c1:00:00:00:00:01\n" in out
    check(g, [
        # Handles 3 (device name), 6 and 8 (values 0a ff and empty) of the node's table.
        ("GET", f"/Anchor/line1-1/Handle/{mac}/3", (), None, 200, TEXT, "Thermo-1".encode().hex(),
         "GetAnchorHandle called!"),
        ("GET", "/Anchor/line1-01/Handle/c1:00:00:00:00:01/6", (), None, 200, TEXT, "0aff", "GetAnchorHandle called!"),
        ("GET", "/Anchor/line1-1/Handle/c1:00:00:00:00:01/%2B8", (), None, 200, TEXT, "", "GetAnchorHandle called!"),
        ("GET", "/Anchor/line1-1/Handle/c1:00:00:00:00:01/0", (), None, 400, JSON,
         err(400, "can't read handle: invalid handle"), "GetAnchorHandle called!"),
        ("GET", "/Anchor/line1-1/Handle/c1:00:00:00:00:01/65539", (), None, 400, JSON,
         err(400, "can't read handle: handle 65539 out of range"), "GetAnchorHandle called!"),
        ("GET", "/Anchor/line1-1/Handle/c1:00:00:00:00:01/-1", (), None, 400, JSON,
         err(400, "can't read handle: handle -1 out of range"), "GetAnchorHandle called!"),
        ("GET", f"/Anchor/line1-2/Handle/{mac}/3", (), None, 400, JSON, err(400, "it's not connected"),
         "GetAnchorHandle called!"),
        ("PUT", f"/Anchor/line1-2/Disconnect/{mac}", (), None, 400, JSON, err(400, "not connected"),
         "PutAnchorDisconnect called!"),
        ("PUT", f"/Anchor/Line1-1/Disconnect/{mac}", (), None, 200, TEXT, gone, "PutAnchorDisconnect called!"),
    ])
    g.proc.wait_for("\nc1:00:00:00:00:01 disconnected\n")
    check(g, [
        ("GET", f"/Anchor/line1-1/Handle/{mac}/3", (), None, 400, JSON, err(400, "it's not connected"),
         "GetAnchorHandle called!"),
        ("PUT", f"/Anchor/Line1-1/Disconnect/{mac}", (), None, 400, JSON, err(400, "not connected"),
         "PutAnchorDisconnect called!"),
        # The handle route writes nothing: it disconnects.
        ("PUT", f"/Anchor/Line1-1/Connect/{mac}", (), None, 200, TEXT, connected, "PutAnchorConnect called!"),
        ("PUT", f"/Anchor/Line1-1/Handle/{mac}/3", (), None, 200, TEXT, gone, "PutAnchorHandle called!"),
    ])
    eventually(lambda: g.proc.stdout().count("\nc1:00:00:00:00:01 disconnected\n") == 2, "second link end")

    # A dial to an absent node holds only its anchor: a request that comes
    # meanwhile is answered while the dial still runs.
    done = {}

    def dial():
        done["connect"] = call(g.http, "PUT", "/Anchor/line1-2/Connect/c1:00:00:00:00:99")
    t = threading.Thread(target=dial)
    t.start()
    g.proc.wait_for("Dialing to specified address: c1:00:00:00:00:99\n")
    lines = call(g.http, "GET", "/Lines")
    assert "connect" not in done, "GET /Lines waited for the dial"
    t.join()
    assert lines[0] == 200
    status, ctype, body, _ = done["connect"]
    assert (status, ctype) == (400, JSON)
    assert json.loads(body)["code"] == 400 and json.loads(body)["message"].startswith("can't dial"), body
    # The anchor connects normally afterwards.
    assert call(g.http, "PUT", f"/Anchor/line1-2/Connect/{mac}")[:3] == (
        200, TEXT, f"Anchor: line1-2 is connected to Node: {mac}!")
    assert call(g.http, "PUT", f"/Anchor/line1-2/Disconnect/{mac}")[0] == 200
    assert g.proc.p.poll() is None


# --- HCI captures --------------------------------------------------------------------------------

BTSNOOP = "application/octet-stream"
PCAP = "application/vnd.tcpdump.pcap"


def tshark(f, *args):
    if not shutil.which("tshark"):
        pytest.fail("tshark is not installed (scripts/setup.sh installs it)")
    r = subprocess.run(["tshark", "-r", str(f), *args], capture_output=True, text=True, timeout=scaled(120))
    assert r.returncode == 0, r.stderr
    # Run as root (a CI container), tshark says so; nothing else is to be said.
    complaints = [l for l in r.stderr.splitlines() if l.strip() and not l.startswith('Running as user "root"')]
    assert complaints == [], r.stderr
    return r.stdout


def tshark_read(data, tmp_path, name):
    """A btsnoop file as tshark reads it: the one-line summaries, the opcodes of the commands sent in order,
    and the full decode, which must hold no warning."""
    f = tmp_path / name
    f.write_bytes(data)
    full = tshark(f, "-V")
    for bad in ("Malformed", "Expert Info (Warning", "Expert Info (Error"):
        assert bad not in full, bad
    opcodes = tshark(f, "-Y", "bthci_cmd", "-T", "fields", "-e", "bthci_cmd.opcode").split()
    return tshark(f), [int(o, 16) for o in opcodes], full


def test_capture_from_bring_up_through_scan_and_an_att_read_decodes(sim, gateway, tmp_path):
    s, g = start(sim, gateway, scenario=GATT, scan=True,
                 env={"TAVIK_DIAL_TIMEOUT_MS": "1500", "TAVIK_CAPTURE": "line1-1", "TAVIK_CAPTURE_ADV": "1"})
    g.proc.wait_for("line1-01: HCI capture started (1048576 bytes, with advertising reports)", stream="stderr")
    mac = "c1:00:00:00:00:01"
    eventually(lambda: call(g.http, "GET", "/Nodes")[2].count(mac), "the node heard")
    assert call(g.http, "PUT", f"/Anchor/line1-1/Connect/{mac}")[0] == 200
    assert call(g.http, "GET", f"/Anchor/line1-1/Handle/{mac}/3")[2] == "Thermo-1".encode().hex()
    status = requests.get(g.base + "/status").json()
    cap = status["lines"][0]["anchors"][0]["capture"]
    assert cap["adv"] is True and cap["size"] == MIB and 0 < cap["used"] <= MIB, cap
    assert status["lines"][0]["anchors"][1]["capture"] is None

    r = requests.get(g.base + "/Anchor/line1-01/Capture")
    assert (r.status_code, r.headers["Content-Type"]) == (200, BTSNOOP)
    assert r.headers["Content-Disposition"] == 'attachment; filename="line1-01.btsnoop"'
    summary, opcodes, full = tshark_read(r.content, tmp_path, "bringup.btsnoop")
    # The bring-up's commands in the order sent, each with its opcode: Reset first, then the scan's
    # parameters before its start, then the connection.
    reset, scan_params, scan_enable, create_conn = 0x0C03, 0x200B, 0x200C, 0x200D
    assert opcodes[0] == reset, [hex(o) for o in opcodes]
    assert opcodes.index(scan_params) < opcodes.index(scan_enable) < opcodes.index(create_conn), opcodes
    assert "Command Opcode: Reset (0x0c03)" in full and "Command Opcode: LE Set Scan Enable (0x200c)" in full
    rows = summary.splitlines()
    assert "host → controller   HCI_CMD 4 Sent Reset" in rows[0], rows[:2]
    assert "controller → host         HCI_EVT 7 Rcvd Command Complete (Reset)" in rows[1], rows[:2]
    assert "Rcvd LE Meta (LE Advertising Report)" in summary
    # The gateway is the client: the request goes out, the answer comes in with the node's name.
    assert re.search(r"ATT \d+ Sent Read Request, Handle: 0x0003", summary), summary
    assert re.search(r"ATT \d+ Rcvd Read Response, Handle: 0x0003", summary), summary
    assert "Value: " + "Thermo-1".encode().hex() in full

    # Off frees it; a fresh start without adv keeps reports out, and the ring is as asked.
    assert call(g.http, "PUT", "/Anchor/line1-1/Capture/off")[:3] == (200, TEXT, "Anchor: line1-1 doesn`t capture!")
    assert call(g.http, "GET", "/Anchor/line1-1/Capture")[:3] == (
        404, JSON, err(404, "Anchor: line1-1 has no capture running"))
    assert call(g.http, "PUT", "/Anchor/line1-1/Capture/on?size=8192")[:3] == (
        200, TEXT, "Anchor: line1-1 is capturing!")
    assert call(g.http, "PUT", "/Anchor/line1-1/Scan/off")[0] == 200
    assert call(g.http, "PUT", "/Anchor/line1-1/Scan/on")[0] == 200
    cap = eventually(lambda: (lambda c: c if c["packets"] >= 4 else None)(
        requests.get(g.base + "/status").json()["lines"][0]["anchors"][0]["capture"]), "packets captured")
    assert cap["adv"] is False and cap["size"] == 8192, cap
    summary, opcodes, _ = tshark_read(requests.get(g.base + "/Anchor/line1-1/Capture").content, tmp_path,
                                      "again.btsnoop")
    assert scan_enable in opcodes and "LE Advertising Report" not in summary


def test_capture_switch_errors(sim, gateway):
    s, g = start(sim, gateway)
    for path, status, body in [
        ("/Anchor/line1-1/Capture/maybe", 400, err(400, "Invalid OnOff parameter: maybe")),
        ("/Anchor/line1-1/Capture/on?adv=perhaps", 400, err(400, "Invalid adv parameter: perhaps")),
        ("/Anchor/line1-1/Capture/on?size=4095", 400,
         err(400, "Invalid size parameter: 4095 (bytes, 4096 to 67108864)")),
        ("/Anchor/line1-1/Capture/on?size=67108865", 400,
         err(400, "Invalid size parameter: 67108865 (bytes, 4096 to 67108864)")),
        ("/Anchor/line1-1/Capture/on?size=12k", 400, err(400, "Invalid size parameter: 12k (bytes, 4096 to 67108864)")),
        ("/Anchor/line1-3/Capture/on", 400, err(400, "line1 has no node: 3")),
        ("/Anchor/line9-1/Capture/on", 400, err(400, "line9 doesn't exist")),
    ]:
        assert call(g.http, "PUT", path)[:3] == (status, JSON, body), path
    assert call(g.http, "GET", "/Anchor/line1-2/Capture")[:3] == (404, JSON, err(404, "Anchor: line1-2 has no capture running"))
    assert call(g.http, "GET", "/Anchor/line1-2/Capture/live")[:3] == (
        404, JSON, err(404, "Anchor: line1-2 has no capture running"))
    # The edges of the ring's size are taken.
    for size in (4096, 67108864):
        assert call(g.http, "PUT", f"/Anchor/line1-2/Capture/on?size={size}&adv=false")[0] == 200
        assert requests.get(g.base + "/status").json()["lines"][0]["anchors"][1]["capture"]["size"] == size
    assert call(g.http, "PUT", "/Anchor/line1-2/Capture/0")[0] == 200


def test_live_capture_piped_into_tshark_shows_packets_while_it_runs(sim, gateway):
    s, g = start(sim, gateway, scenario=HEARD)
    assert call(g.http, "PUT", "/Anchor/line1-1/Capture/on?adv=1")[0] == 200
    sock = socket.create_connection(("127.0.0.1", g.http), timeout=scaled(30))
    sock.sendall(b"GET /Anchor/line1-1/Capture/live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        head += sock.recv(4096)
    head, rest = head.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 200") and PCAP.encode() in head, head
    if not shutil.which("tshark"):
        pytest.fail("tshark is not installed (scripts/setup.sh installs it)")
    ts = subprocess.Popen(["tshark", "-l", "-i", "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)
    try:
        ts.stdin.write(rest)
        assert call(g.http, "PUT", "/Anchor/line1-1/Scan/on")[0] == 200
        lines = []
        done = threading.Event()

        def read():
            for l in ts.stdout:
                lines.append(l.decode("utf-8", "replace"))
                if any("Sent LE Set Scan Enable" in x for x in lines) and \
                        "Rcvd LE Meta (LE Advertising Report)" in lines[-1]:
                    break
            done.set()

        threading.Thread(target=read, daemon=True).start()
        deadline = time.monotonic() + scaled(60)
        sock.settimeout(0.2)
        while not done.is_set() and time.monotonic() < deadline:
            try:
                data = sock.recv(65536)
            except socket.timeout:
                continue
            assert data, "the live trace ended while the capture ran"
            ts.stdin.write(data)
            ts.stdin.flush()
        assert done.is_set(), lines[-20:]
    finally:
        sock.close()
        ts.kill()
        ts.wait()
    # Stopping the capture ends the trace of any other client.
    c = socket.create_connection(("127.0.0.1", g.http), timeout=scaled(30))
    c.sendall(b"GET /Anchor/line1-1/Capture/live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    assert c.recv(12) == b"HTTP/1.1 200"
    assert call(g.http, "PUT", "/Anchor/line1-1/Capture/off")[0] == 200
    c.settimeout(scaled(30))
    while c.recv(65536):
        pass
    c.close()
