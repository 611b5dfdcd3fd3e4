"""The gateway on a network: cross-origin writes only from the gateway's own
pages and the listed origins, the listen address of each port, and the
streams kept on loopback in authenticated mode."""
import json

import pytest

from rig import gateway, sim  # noqa: F401 (fixtures)
from test_rest import call, msg
from test_rest_auth import keys  # noqa: F401 (fixture)

EVIL = "http://evil.example"
UI = "http://ui.example:8000"
MQTT = {"enabled": False, "topic": "t", "url": "broker.example", "port": 1883, "qos": 1, "user": "", "passwd": ""}


def header(reply, name):
    return [v for k, v in reply[3] if k.lower() == name.lower()]


def preflight(port, path, origin, method):
    return call(port, "OPTIONS", path, [("Origin", origin), ("Access-Control-Request-Method", method),
                                        ("Access-Control-Request-Headers", "content-type")])


def put_mqtt(port, origin=None, topic="t"):
    hs = [("Content-Type", "application/json")] + ([("Origin", origin)] if origin else [])
    return call(port, "PUT", "/Mqtt", hs, json.dumps(dict(MQTT, topic=topic)))


def test_cross_origin_writes_only_from_listed_origins_and_the_gateway_itself(gateway):
    g = gateway({}, server={"alloworigins": f"[{UI}]"})
    g.up()
    same = f"http://127.0.0.1:{g.http}"
    refused = msg(f"cross-origin write from {EVIL} refused")

    # Preflights: (path, origin, asked method, status, allowed methods or None: refused)
    for path, origin, method, status, allowed in [
        ("/Mqtt", EVIL, "PUT", 403, None),
        ("/Line/line9", EVIL, "DELETE", 403, None),
        ("/Mqtt", EVIL, "GET", 204, "GET,HEAD"),
        ("/Mqtt", UI, "PUT", 204, "GET,HEAD,PUT,POST,DELETE"),
        ("/Mqtt", same, "PUT", 204, "GET,HEAD,PUT,POST,DELETE"),
    ]:
        r = preflight(g.http, path, origin, method)
        assert r[0] == status, (path, origin, method, r[2])
        if allowed is None:
            assert r[2] == refused and not header(r, "Access-Control-Allow-Methods")
        else:
            assert header(r, "Access-Control-Allow-Methods") == [allowed], (origin, method)
            assert header(r, "Access-Control-Allow-Origin") == ["*"]

    # The writes themselves: a page that skips the preflight changes nothing.
    r = put_mqtt(g.http, EVIL, topic="evil")
    assert r[0] == 403 and r[2] == refused
    r = call(g.http, "DELETE", "/Line/line9", [("Origin", EVIL)])
    assert r[0] == 403 and r[2] == refused
    assert json.loads(call(g.http, "GET", "/Mqtt")[2])["topic"] == "BLE"
    for origin, topic in ((same, "same"), (UI, "ui"), (None, "curl")):
        assert put_mqtt(g.http, origin, topic)[0] == 201, origin
        assert json.loads(call(g.http, "GET", "/Mqtt")[2])["topic"] == topic

    # Reads stay open to every page.
    r = call(g.http, "GET", "/Lines", [("Origin", EVIL)])
    assert r[0] == 200 and header(r, "Access-Control-Allow-Origin") == ["*"]


def test_a_star_lets_every_origin_write(gateway):
    g = gateway({}, server={"alloworigins": '"*"'})
    g.up()
    assert preflight(g.http, "/Mqtt", EVIL, "PUT")[0] == 204
    assert put_mqtt(g.http, EVIL, topic="any")[0] == 201


# --- listen addresses ---------------------------------------------------------------------------


def listeners(port):
    """Local addresses listening at `port`, from /proc/net/tcp and tcp6, as
    "127.0.0.1", "0.0.0.0", "::" or "::1"."""
    names = {"0100007F": "127.0.0.1", "00000000": "0.0.0.0", "00000000000000000000000000000000": "::",
             "00000000000000000000000001000000": "::1"}
    out = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                cols = line.split()
                addr, p = cols[1].split(":")
                if cols[3] == "0A" and int(p, 16) == port:
                    out.append(names.get(addr, addr))
    return sorted(out)


STREAMS_LINE = ("Authenticated mode: the scan stream listens on {}, the error stream on {}; "
                "server.scanaddress and server.erroraddress open them to other hosts")


@pytest.mark.parametrize("jwt, server, want, line", [
    # mode, server keys, (http, scan, error) listeners, start-up line (None: none)
    (False, {}, (["0.0.0.0"], ["::"], ["::"]), None),
    (True, {}, (["0.0.0.0"], ["127.0.0.1"], ["127.0.0.1"]), STREAMS_LINE.format("127.0.0.1", "127.0.0.1")),
    (True, {"scanaddress": "0.0.0.0"}, (["0.0.0.0"], ["0.0.0.0"], ["127.0.0.1"]),
     STREAMS_LINE.format("0.0.0.0", "127.0.0.1")),
    (True, {"scanaddress": '"::"', "erroraddress": '"::1"'}, (["0.0.0.0"], ["::"], ["::1"]), None),
    (False, {"httpaddress": "127.0.0.1", "scanaddress": "127.0.0.1", "erroraddress": '"::1"'},
     (["127.0.0.1"], ["127.0.0.1"], ["::1"]), None),
])
def test_each_port_listens_where_configured(gateway, keys, jwt, server, want, line):
    files = {"ecprivatekey.pem": keys["ours"].read_bytes()} if jwt else None
    g = gateway({}, args=["--server.jwt"] if jwt else [], files=files, server=server)
    out = g.up()
    assert (listeners(g.http), listeners(g.scan), listeners(g.error)) == want
    said = [l for l in out.splitlines() if l.startswith("Authenticated mode:")]
    assert said == ([line] if line else [])


@pytest.mark.parametrize("value, text", [
    ("localhost", 'fatal error config file: server: "scanaddress" is not an IP address, got "localhost"'),
    ("[1, 2]", 'fatal error config file: server: "scanaddress" is not text, got a list'),
])
def test_a_listen_address_that_is_no_address_stops_the_start(gateway, value, text):
    g = gateway({}, server={"scanaddress": value})
    assert g.proc.wait(timeout=30) != 0
    assert text in g.proc.stderr() + g.proc.stdout()
