"""The gateway on a network: cross-origin writes only from the gateway's own
pages and the listed origins, the listen address of each port, the
streams kept on loopback in authenticated mode, and HTTPS."""
import json
import socket
import ssl
import subprocess
import threading

import pytest
import requests

from conftest import scaled
from rig import gateway, sim  # noqa: F401 (fixtures)
from test_rest import call, msg
from test_rest_auth import keys  # noqa: F401 (fixture)
from test_scan_sse import N1, N2, N3, NODES, SseClient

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


# --- HTTPS ----------------------------------------------------------------------------------------


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A CA, a certificate it signed for 127.0.0.1 with its key, and a key of no certificate."""
    d = tmp_path_factory.mktemp("pki")
    for key in ("ca.key", "key.pem", "other.pem"):
        openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key, cwd=d)
    openssl("req", "-x509", "-new", "-key", "ca.key", "-subj", "/CN=test ca", "-days", "2", "-out", "ca.pem",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign", cwd=d)
    openssl("req", "-new", "-key", "key.pem", "-subj", "/CN=127.0.0.1", "-out", "srv.csr", cwd=d)
    (d / "ext").write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                           "extendedKeyUsage=serverAuth\nauthorityKeyIdentifier=keyid\nsubjectKeyIdentifier=hash\n")
    openssl("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
            "-extfile", "ext", "-out", "cert.pem", cwd=d)
    return {name: (d / name).read_bytes() for name in ("ca.pem", "cert.pem", "key.pem", "other.pem")} | {"dir": d}


def tls_gateway(gateway, pki, lines=None, server=None, files=None):
    fs = {"cert.pem": (pki["cert.pem"], 0o644), "key.pem": pki["key.pem"], **(files or {})}
    return gateway(lines or {}, files=fs, server={"tlscert": "cert.pem", "tlskey": "key.pem", **(server or {})})


def tls_socket(port, pki):
    ctx = ssl.create_default_context(cafile=str(pki["dir"] / "ca.pem"))
    raw = socket.create_connection(("127.0.0.1", port), timeout=scaled(10))
    return ctx.wrap_socket(raw, server_hostname="127.0.0.1")


class TlsSseClient(SseClient):
    """GET /scan (or another stream) over TLS, checked against the test CA."""

    def __init__(self, port, pki, path="/scan"):
        self.sock = tls_socket(port, pki)
        self.sock.settimeout(None)
        self.sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        self.head, self.events, self.comments, self.ended = None, [], [], None
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()


def plain_get(port, target):
    """A plain HTTP GET sent to the port; the whole answer, once the gateway closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=scaled(10)) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    return head.decode().split("\r\n"), json.loads(body)


def test_https_serves_rest_and_the_streams(sim, gateway, pki):
    s = sim(scenario=NODES)
    g = tls_gateway(gateway, pki, {"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 2, "scan": True}})
    g.up()
    ca = str(pki["dir"] / "ca.pem")
    r = requests.get(f"https://127.0.0.1:{g.http}/Lines", verify=ca, timeout=scaled(10))
    assert r.status_code == 200 and [l["Name"] for l in r.json()] == ["line1"]
    # A write, and the same-origin check naming https.
    r = requests.put(f"https://127.0.0.1:{g.http}/Mqtt", json=dict(MQTT, topic="tls"), verify=ca,
                     headers={"Origin": f"https://127.0.0.1:{g.http}"}, timeout=scaled(10))
    assert r.status_code == 201, r.text
    curl = subprocess.run(["curl", "-sS", "--cacert", ca, f"https://127.0.0.1:{g.http}/Mqtt"],
                          capture_output=True, timeout=scaled(20), text=True)
    assert json.loads(curl.stdout)["topic"] == "tls", curl.stderr
    # The API document names the scheme the port speaks.
    doc = requests.get(f"https://127.0.0.1:{g.http}/openapi.json", verify=ca, timeout=scaled(10)).json()
    assert [s["url"] for s in doc["servers"]] == [f"https://localhost:{g.http}"], doc["servers"]

    scan, events = TlsSseClient(g.http, pki), TlsSseClient(g.http, pki, "/events")
    try:
        scan.wait(lambda c: {r["MAC"] for r in c.records()} >= {N1, N2, N3}, timeout=scaled(30),
                  what="records over TLS")
        assert scan.head.startswith("HTTP/1.1 200 OK")
        events.wait(lambda c: c.head is not None, timeout=scaled(10), what="the events head")
        assert "Content-Type: text/event-stream" in events.head
    finally:
        scan.close()
        events.close()
    # REST still answers after the streams went.
    assert requests.get(f"https://127.0.0.1:{g.http}/Lines", verify=ca, timeout=scaled(10)).status_code == 200


@pytest.mark.parametrize("setting, status, location", [
    (None, "400 Bad Request", None),  # refused is the default
    ("refuse", "400 Bad Request", None),
    ("redirect", "308 Permanent Redirect", "https://127.0.0.1:{port}/Lines?pretty"),
])
def test_plain_http_to_the_https_port(gateway, pki, setting, status, location):
    g = tls_gateway(gateway, pki, server={"plainhttp": setting} if setting else {})
    g.up()
    head, body = plain_get(g.http, "/Lines?pretty")
    url = f"https://127.0.0.1:{g.http}/Lines?pretty"
    assert head[0] == f"HTTP/1.1 {status}", head
    assert [h for h in head if h.startswith("Location:")] == ([f"Location: {url}"] if location else [])
    assert body["message"] == (f"use {url}" if location else f"this port speaks HTTPS: use {url}")
    if location:  # a client that follows it gets the answer over TLS
        r = requests.get(f"http://127.0.0.1:{g.http}/Lines?pretty", verify=str(pki["dir"] / "ca.pem"),
                         timeout=scaled(10))
        assert r.status_code == 200 and r.url == url


def test_clients_that_stall_before_or_in_the_handshake_are_closed(gateway, pki):
    g = gateway({}, files={"cert.pem": pki["cert.pem"], "key.pem": pki["key.pem"]},
                server={"tlscert": "cert.pem", "tlskey": "key.pem"},
                env_extra={"TAVIK_HTTP_IDLE_TIMEOUT_MS": "300", "TAVIK_HTTP_READ_TIMEOUT_MS": "600"})
    g.up()
    silent = socket.create_connection(("127.0.0.1", g.http), timeout=scaled(10))
    halfway = socket.create_connection(("127.0.0.1", g.http), timeout=scaled(10))
    halfway.sendall(b"\x16\x03\x01")  # the start of a ClientHello, and no more
    try:
        for s in (silent, halfway):
            assert s.recv(100) == b""  # closed by the gateway (a recv time-out fails the test)
    finally:
        silent.close()
        halfway.close()
    assert requests.get(f"https://127.0.0.1:{g.http}/Lines", verify=str(pki["dir"] / "ca.pem"),
                        timeout=scaled(10)).status_code == 200


@pytest.mark.parametrize("files, server, text", [
    ({"key.pem": "other.pem"}, {}, "tls key key.pem does not belong to the certificate cert.pem"),
    ({}, {"tlscert": "gone.pem"}, "tls certificate gone.pem: No such file or directory"),
    ({"cert.pem": b"not a certificate\n"}, {}, "tls certificate cert.pem: no certificate"),
    ({"key.pem": ("key.pem", 0o644)}, {}, "tls key key.pem may be read or changed by others (mode 0644): "
     "make it the owner's alone with chmod 600 key.pem (or 640 for a service's group)"),
    ({}, {"tlskey": None}, 'fatal error config file: server: "tlscert" and "tlskey" go together'),
    ({}, {"plainhttp": "allow"}, 'fatal error config file: server: "plainhttp" must be refuse or redirect, got "allow"'),
])
def test_a_bad_certificate_or_key_stops_the_start(gateway, pki, files, server, text):
    fs = {"cert.pem": (pki["cert.pem"], 0o644), "key.pem": pki["key.pem"]}
    for name, src in files.items():  # a name of the pki, with a mode, or the content itself
        src, mode = src if isinstance(src, tuple) else (src, 0o600)
        fs[name] = (pki[src] if isinstance(src, str) else src, mode)
    keys = {k: v for k, v in {"tlscert": "cert.pem", "tlskey": "key.pem", **server}.items() if v is not None}
    g = gateway({}, files=fs, server=keys)
    assert g.proc.wait(timeout=scaled(30)) == 1
    assert text in g.proc.stderr() + g.proc.stdout()
