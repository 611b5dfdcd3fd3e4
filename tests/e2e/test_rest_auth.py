"""The REST API of the real gateway in authenticated mode: the key file and
the two tokens printed at start, start-up failures, the reader/writer split,
tokens refused for their key, key ID or claims, the validator's answers before
any route, bodies with defaults filled, the body limit, the request log's
redaction, and GET /openapi.json; in open mode, every documented route is
served."""
import base64
import json
import pathlib
import re
import socket
import subprocess
import time

import pytest

from conftest import SOURCE, scaled
from rig import gateway, sim  # noqa: F401 (fixtures)
from test_rest import JSON, MIB, call, compact, msg

MAC = "d3:9a:de:eb:21:f7"
WRITE = "security requirements failed: token claims don't match: provided claims do not match expected scopes"
LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")


# --- keys and tokens ----------------------------------------------------------------------------


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def der_to_rs(der):
    """r and s of a DER ECDSA signature, 32 bytes each."""
    assert der[0] == 0x30
    i = 3 if der[1] & 0x80 else 2
    out = b""
    for _ in range(2):
        assert der[i] == 0x02
        n = der[i + 1]
        out += int.from_bytes(der[i + 2:i + 2 + n], "big").to_bytes(32, "big")
        i += 2 + n
    return out


def sign(key_path, header, claims):
    """A compact JWS of `header` and `claims` with an ES256 signature by the key file."""
    data = (b64url(json.dumps(header).encode()) + "." + b64url(json.dumps(claims).encode())).encode()
    der = subprocess.run(["openssl", "dgst", "-sha256", "-sign", str(key_path)], input=data, capture_output=True,
                         check=True).stdout
    return data.decode() + "." + b64url(der_to_rs(der))


def parts(token):
    h, c, _ = token.split(".")
    return json.loads(unb64url(h)), json.loads(unb64url(c))


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    d = tmp_path_factory.mktemp("keys")
    out = {}
    for name in ("ours", "other"):
        out[name] = d / f"{name}.pem"
        subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", str(out[name])],
                       check=True, capture_output=True)
    for name, mode in (("group-readable", 0o640), ("group-writable", 0o660), ("world-readable", 0o604)):
        out[name] = (out["ours"].read_bytes(), mode)
    out["pkcs8"] = d / "pkcs8.pem"
    subprocess.run(["openssl", "pkcs8", "-topk8", "-nocrypt", "-in", str(out["ours"]), "-out", str(out["pkcs8"])],
                   check=True, capture_output=True)
    return out


def process_log(g):
    """The process log's lines without their date and time."""
    lines = []
    for l in g.proc.stderr().splitlines():
        m = LOG_LINE.match(l)
        assert m, f"process log line without its date and time: {l!r}"
        lines.append(m.group(1))
    return lines


TOKEN_FILE = "Tavik-Server.tokens"


def start_auth(sim, gateway, keys, env=None, server=None, key=None):
    """The gateway in authenticated mode with one line; its tokens from the
    token file, or from the process log when `server` says printtokens."""
    s = sim(scenario="anchors: 2\n")
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 2}}, args=["--server.jwt"],
                files={"ecprivatekey.pem": key or keys["ours"].read_bytes()}, env_extra=env, server=server)
    g.up()
    printed = (server or {}).get("printtokens") == "true"
    where = g.dir / (env or {}).get("TAVIK_TOKEN_FILE", TOKEN_FILE)
    lines = process_log(g) if printed else where.read_text().splitlines()
    tokens = {}
    for l in lines:
        m = re.fullmatch(r"(Reader|Writer) token (\S+)", l)
        if m:
            tokens[m.group(1)] = m.group(2)
    assert set(tokens) == {"Reader", "Writer"}, g.proc.stderr()
    g.reader, g.writer = tokens["Reader"], tokens["Writer"]
    return g


def bearer(token):
    return [("Authorization", "Bearer " + token)]


# --- start-up -----------------------------------------------------------------------------------


def test_startup_writes_the_two_tokens_to_an_owner_only_file(sim, gateway, keys):
    g = start_auth(sim, gateway, keys)
    path = g.dir / TOKEN_FILE
    assert path.stat().st_mode & 0o777 == 0o600
    log = process_log(g)
    assert f"Reader and writer tokens written to {path} (readable by its owner only)" in log
    assert not [l for l in log if g.reader in l or g.writer in l]
    assert g.reader not in g.proc.stdout() and g.writer not in g.proc.stdout()
    rh, rc = parts(g.reader)
    wh, wc = parts(g.writer)
    assert rh == wh and rh["alg"] == "ES256" and rh["typ"] == "JWT" and len(rh["kid"]) == 11
    assert rc["perm"] == [] and wc["perm"] == ["things:w"]
    for c in (rc, wc):
        assert len(c["iss"]) == 11 and len(c["aud"]) == 1 and len(c["aud"][0]) == 13
        assert set(c) == {"iss", "aud", "perm"}
    # The same key file at the next start: the earlier tokens still pass.
    g.proc.stop()
    g2 = start_auth(sim, gateway, keys)
    assert g2.reader != g.reader
    assert call(g2.http, "GET", "/Lines", bearer(g.reader))[0] == 200


def test_a_service_reads_its_groups_key_and_writes_tokens_where_told(sim, gateway, keys, tmp_path):
    """As the package runs it: the key root's and the service group's to read,
    the tokens in the state directory, not the read-only working directory."""
    state = tmp_path / "state"
    state.mkdir()
    g = start_auth(sim, gateway, keys, env={"TAVIK_TOKEN_FILE": str(state / "t.tokens")}, key=keys["group-readable"])
    assert (state / "t.tokens").stat().st_mode & 0o777 == 0o600
    assert not (g.dir / TOKEN_FILE).exists()
    assert f"Reader and writer tokens written to {state / 't.tokens'} (readable by its owner only)" in process_log(g)
    assert call(g.http, "GET", "/Lines", bearer(g.writer))[0] == 200


def test_tokens_with_a_lifetime_carry_exp_and_print_on_request(sim, gateway, keys):
    before = int(time.time())
    g = start_auth(sim, gateway, keys, server={"tokenlifetime": 3600, "printtokens": "true"})
    after = int(time.time())
    assert not (g.dir / TOKEN_FILE).exists()
    for token in (g.reader, g.writer):
        c = parts(token)[1]
        assert before + 3600 <= c["exp"] <= after + 3600, c
        assert call(g.http, "GET", "/Lines", bearer(token))[0] == 200


def test_a_cached_token_is_refused_once_it_expires(sim, gateway, keys):
    g = start_auth(sim, gateway, keys)
    header, claims = parts(g.reader)
    token = sign(keys["ours"], header, dict(claims, exp=int(time.time()) + 2))
    assert call(g.http, "GET", "/Lines", bearer(token))[0] == 200
    deadline = time.monotonic() + scaled(30)
    while call(g.http, "GET", "/Lines", bearer(token))[0] == 200:
        assert time.monotonic() < deadline, "an expired token still passes"
        time.sleep(0.2)
    got = call(g.http, "GET", "/Lines", bearer(token))
    assert got[0] == 403 and got[2] == msg("security requirements failed: validating JWS: token has expired")


@pytest.mark.parametrize("key, line", [
    (None, "error creating authenticator: reading PEM private key: open ecprivatekey.pem: No such file or directory"),
    (b"", "error creating authenticator: loading PEM private key: no PEM data block found"),
    (b"not a key\n", "error creating authenticator: loading PEM private key: no PEM data block found"),
    ("pkcs8", "error creating authenticator: loading PEM private key: error loading private ECDSA key: "
              "the block is not a SEC 1 EC private key"),
    ("group-writable", "error creating authenticator: reading PEM private key: ecprivatekey.pem may be read or "
                       "changed by others (mode 0660): make it the owner's alone with chmod 600 ecprivatekey.pem "
                       "(or 640 for a service's group)"),
    ("world-readable", "error creating authenticator: reading PEM private key: ecprivatekey.pem may be read or "
                       "changed by others (mode 0604): make it the owner's alone with chmod 600 ecprivatekey.pem "
                       "(or 640 for a service's group)"),
])
def test_startup_fails_without_a_usable_key_file(gateway, keys, key, line):
    if key in keys:
        key = keys[key] if isinstance(keys[key], tuple) else keys[key].read_bytes()
    files = {} if key is None else {"ecprivatekey.pem": key}
    g = gateway({}, args=["--server.jwt"], files=files)
    assert g.proc.wait(timeout=30) == 1
    assert process_log(g)[-1] == line
    assert "token" not in g.proc.stderr()


# --- tokens -------------------------------------------------------------------------------------


def test_reader_and_writer(sim, gateway, keys):
    g = start_auth(sim, gateway, keys)
    line = {"Name": "line7", "advertise": False, "anchors": 2, "description": "x", "enabled": True, "scan": False,
            "udp": False, "url": "h:1"}
    mqtt = {"enabled": False, "topic": "t", "url": "u", "port": 1883, "qos": 1, "user": "", "passwd": ""}
    json_body = [("Content-Type", "application/json")]
    cases = [
        # token, method, path, body, status, reply body (None: not compared)
        (g.reader, "GET", "/Lines", None, 200, None),
        (g.writer, "GET", "/Lines", None, 200, None),
        (g.reader, "GET", "/Mqtt", None, 200, None),
        (g.reader, "PUT", "/Line/Line7", json.dumps(line), 403, msg(WRITE)),
        (g.writer, "PUT", "/Line/Line7", json.dumps(line), 201, compact(line)),
        (g.reader, "DELETE", "/Line/line7", None, 403, msg(WRITE)),
        (g.writer, "DELETE", "/Line/line7", None, 204, ""),
        (g.reader, "PUT", "/Mqtt", json.dumps(mqtt), 403, msg(WRITE)),
        (g.writer, "PUT", "/Mqtt", json.dumps(mqtt), 201, None),
        (g.reader, "PUT", "/Anchor/line1-1/Scan/off", None, 403, msg(WRITE)),
        (g.writer, "PUT", "/Anchor/line1-1/Scan/off", None, 200, "Anchor: line1-1 doesn`t scan!"),
        (g.reader, "PUT", f"/Anchor/line1-1/Disconnect/{MAC}", None, 403, msg(WRITE)),
        (g.reader, "PUT", f"/Node/{MAC}/Connect", None, 403, msg(WRITE)),
        (g.writer, "PUT", f"/Node/{MAC}/Connect", None, 404, None),
        (g.reader, "GET", "/Connections", None, 200, "[]\n"),
        (g.reader, "PUT", "/Anchor/line1-1/Capture/on", None, 403, msg(WRITE)),
        (g.writer, "PUT", "/Anchor/line1-1/Capture/on", None, 200, "Anchor: line1-1 is capturing!"),
        (g.reader, "GET", "/Anchor/line1-1/Capture", None, 200, None),
        (g.reader, "PUT", "/Anchor/line1-1/Capture/off", None, 403, msg(WRITE)),
        (g.writer, "PUT", "/Anchor/line1-1/Capture/off", None, 200, "Anchor: line1-1 doesn`t capture!"),
        # A subscription writes the node's configuration descriptor: a writer's.
        (g.reader, "GET", f"/Anchor/line1-1/Notify/{MAC}/3", None, 403, msg(WRITE)),
        (g.writer, "GET", f"/Anchor/line1-1/Notify/{MAC}/3", None, 400, '{"code":400,"message":"it\'s not connected"}\n'),
    ]
    for token, method, path, body, status, want in cases:
        got = call(g.http, method, path, bearer(token) + (json_body if body else []), body)
        assert got[0] == status, (token == g.writer, method, path, got[2])
        if want is not None:
            assert got[2] == want, (method, path)


def test_refused_tokens(sim, gateway, keys):
    g = start_auth(sim, gateway, keys)
    header, claims = parts(g.reader)
    other_kid = dict(header, kid="tavik-key-2")
    hs = dict(header, alg="HS256")
    pre = "security requirements failed: "
    cases = [
        # Authorization header or None, GET /Lines status, message
        (None, 403, pre + "getting jws: authorization header is missing"),
        ("bearer " + g.reader, 403, pre + "getting jws: authorization header is malformed"),
        ("Basic dXNlcjpwYXNz", 403, pre + "getting jws: authorization header is malformed"),
        ("Bearer ", 403, pre + "validating JWS: not a compact JWS: want three parts separated by dots"),
        ("Bearer " + sign(keys["other"], header, claims), 403, pre + "validating JWS: signature does not verify"),
        ("Bearer " + sign(keys["ours"], other_kid, claims), 403,
         pre + 'validating JWS: key ID "tavik-key-2" is not in the key set'),
        ("Bearer " + sign(keys["ours"], header, dict(claims, perm="things:w")), 403,
         pre + "token claims don't match: getting claims from token: 'perm' claim is unexpected type'"),
        ("Bearer " + sign(keys["ours"], header, dict(claims, perm=[1])), 403,
         pre + "token claims don't match: getting claims from token: perm[0] is not a string"),
        ("Bearer " + sign(keys["ours"], header, dict(claims, aud=["someone-else"])), 403,
         pre + "validating JWS: aud not satisfied"),
        ("Bearer " + sign(keys["ours"], header, dict(claims, exp=int(time.time()) - 60)), 403,
         pre + "validating JWS: token has expired"),
        ("Bearer " + sign(keys["ours"], header, dict(claims, nbf=int(time.time()) + 3600)), 403,
         pre + "validating JWS: token is not valid yet"),
        ("Bearer " + sign(keys["ours"], header, dict(claims, exp="tomorrow")), 403,
         pre + "validating JWS: exp is not a number"),
        ("Bearer " + sign(keys["ours"], header, dict(claims, exp=int(time.time()) + 3600,
                                                     nbf=int(time.time()) - 60)), 200, None),
        # Checked with the key's algorithm, whatever the header names.
        ("Bearer " + sign(keys["ours"], hs, claims), 200, None),
        ("Bearer " + sign(keys["ours"], header, {k: v for k, v in claims.items() if k != "perm"}), 200, None),
    ]
    for auth, status, message in cases:
        got = call(g.http, "GET", "/Lines", [("Authorization", auth)] if auth is not None else [])
        assert got[0] == status, (auth, got[2])
        if message is not None:
            assert got[1:3] == (JSON, msg(message)), auth
    # A token without the permission stays a reader.
    no_perm = sign(keys["ours"], header, {k: v for k, v in claims.items() if k != "perm"})
    assert call(g.http, "DELETE", "/Line/line1", bearer(no_perm))[2] == msg(WRITE)
    # The log shows none of these credentials.
    out = g.proc.stdout()
    assert '"Authorization":"[redacted]"' in out
    assert g.reader not in out and "dXNlcjpwYXNz" not in out


def test_refused_requests_close_their_connection(sim, gateway, keys):
    g = start_auth(sim, gateway, keys)

    def ask(s, method, path, headers=b""):
        s.sendall(b"%s %s HTTP/1.1\r\nHost: t\r\n%sContent-Length: 0\r\n\r\n" % (method, path, headers))
        head = b""
        while b"\r\n\r\n" not in head and (c := s.recv(1)):
            head += c
        n = re.search(rb"\r\nContent-Length: (\d+)\r\n", head)
        if n and int(n.group(1)):
            s.recv(int(n.group(1)), socket.MSG_WAITALL)
        return int(head.split(b" ", 2)[1]), head

    reader = b"Authorization: Bearer %s\r\n" % g.reader.encode()
    for method, path, headers, status in [
        (b"GET", b"/Lines", b"", 403),
        (b"GET", b"/Lines", b"Authorization: Bearer x.y.z\r\n", 403),
        (b"DELETE", b"/Line/line1", reader, 403),
        (b"GET", b"/Nowhere", reader, 400),
    ]:
        with socket.create_connection(("127.0.0.1", g.http), timeout=30) as s:
            # A request that passes keeps its connection for the next one.
            assert ask(s, b"GET", b"/Lines", reader)[0] == 200
            got, head = ask(s, method, path, headers)
            assert got == status and b"\r\nConnection: close\r\n" in head, (method, path, head)
            assert s.recv(1) == b"", (method, path)


# --- the validator ------------------------------------------------------------------------------


def full_line(size):
    """A line body with every field that has a default, `size` bytes long."""
    body = '{"Name":"a","advertise":false,"anchors":1,"enabled":true,"scan":true,"udp":false,"url":"u","description":""}'
    return body[:-2] + "d" * (size - len(body)) + '"}'


def test_validator_answers_before_the_routes(sim, gateway, keys):
    g = start_auth(sim, gateway, keys)
    w = bearer(g.writer)
    js = [("Content-Type", "application/json")]
    handle = f"/Anchor/line1-2/Handle/{MAC}/"
    cases = [
        # method, path, headers, body, status, message (None: only the status)
        ("GET", "/Lines", w + [("Host", "gateway.example:1")], None, 200, None),
        ("GET", "/Nowhere", w, None, 400, "no matching operation was found"),
        ("GET", "/lines", w, None, 400, "no matching operation was found"),
        ("POST", "/Lines", w, "", 400, "method not allowed"),
        ("GET", "/Nowhere", [], None, 400, "no matching operation was found"),
        ("GET", handle + "x", [], None, 403, "security requirements failed: getting jws: authorization header is missing"),
        ("GET", handle + "x", w, None, 400, 'parameter "Handle" in path has an error: value "x" is not an integer'),
        ("GET", handle + "2147483648", w, None, 400,
         'parameter "Handle" in path has an error: value "2147483648" is out of range for int32'),
        ("PUT", f"/Node/{MAC}/Broadcast", w + js, '{"description":"d"}', 400,
         'parameter "connect" in header has an error: value is required but missing'),
        ("PUT", f"/Node/{MAC}/Broadcast", w + js + [("connect", "yes")], '{"description":"d"}', 400,
         'parameter "connect" in header has an error: value "yes" is not a boolean'),
        ("PUT", f"/Node/{MAC}/Broadcast", w + [("connect", "true")], None, 400,
         "request body has an error: value is required but missing"),
        ("PUT", "/Line/a", w, None, 400, "request body has an error: value is required but missing"),
        ("PUT", "/Line/a", w + [("Content-Type", "text/plain")], '{"description":"d"}', 400,
         'request body has an error: header Content-Type has unexpected value "text/plain"'),
        ("PUT", "/Line/a", w + js, '{"description":"d","anchors":21}', 400,
         "request body has an error: doesn't match schema #/components/schemas/Line: "
         "Expected number less than or equal to 20.000000 at /anchors"),
        ("PUT", "/Line/a", w + js, '{"anchors":2}', 400,
         "request body has an error: doesn't match schema #/components/schemas/Line: "
         "Missing required property 'description' at /"),
        # Bodies past the table routes' cap are refused before they are decoded; with the defaults
        # filled in a body may pass it too.
        ("PUT", "/Line/a", w + js, full_line(65536), 201, None),
        ("PUT", "/Line/a", w + js, full_line(65537), 413, "request body has an error: larger than 65536 bytes"),
        ("PUT", "/Line/a", w + js, '{"description":"' + "d" * (65536 - 18) + '"}', 413,
         "request body has an error: larger than 65536 bytes"),
        ("PUT", "/Mqtt", w + js, '{"enabled":true,"passwd":"","url":"u","port":1,"qos":0,"user":""}', 400,
         "request body has an error: doesn't match schema #/components/schemas/Mqtt: "
         "Missing required property 'topic' at /"),
    ]
    for method, path, headers, body, status, message in cases:
        before = g.proc.stdout().count("called!")
        got = call(g.http, method, path, headers, body)
        assert got[0] == status, (method, path, got[2])
        if message is not None:
            assert got[1:3] == (JSON, msg(message)), (method, path)
            assert g.proc.stdout().count("called!") == before, f"{method} {path} reached its handler"


def test_bodies_get_their_defaults(sim, gateway, keys):
    g = start_auth(sim, gateway, keys)
    w = bearer(g.writer) + [("Content-Type", "application/json; charset=UTF-8")]
    want = {"Name": "line9", "advertise": False, "anchors": 1, "description": "d", "enabled": True, "scan": True,
            "udp": False, "url": "localhost:3001"}
    assert call(g.http, "PUT", "/Line/Line9", w, '{"description":"d"}')[:3] == (201, JSON, compact(want))
    assert call(g.http, "GET", "/Line/line9", bearer(g.reader))[2] == compact(want)
    # What the client sent stays; a nested anchor gets its own defaults.
    body = {"description": "d", "scan": False, "anchors": 20, "anchor": [{"AnchorID": 3, "Scanning": True}]}
    want = {"Name": "line9", "advertise": False,
            "anchor": [{"AnchorID": 3, "Broadcasting": False, "Connected": False, "Scanning": True,
                        "Streaming": False}],
            "anchors": 20, "description": "d", "enabled": True, "scan": False, "udp": False, "url": "localhost:3001"}
    assert call(g.http, "PUT", "/Line/line9", w, json.dumps(body))[:3] == (201, JSON, compact(want))
    mqtt = {"topic": "t", "url": "u", "port": 1, "qos": 2, "user": "", "passwd": ""}
    got = call(g.http, "PUT", "/Mqtt", w, json.dumps(mqtt))
    assert got[0] == 201 and json.loads(got[2])["enabled"] is False


def test_bodies_decode_keys_in_any_case_in_both_modes(sim, gateway, keys):
    auth = start_auth(sim, gateway, keys)
    s = sim(scenario="anchors: 2\n")
    open_ = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 2}})
    open_.up()
    every = {"NAME": "line7", "Description": "d", "URL": "host:9", "ANCHORS": 3, "Enabled": False, "SCAN": False,
             "Advertise": True, "UDP": True}
    lower = {"Name": "line7", "description": "d", "url": "host:9", "anchors": 3, "enabled": False, "scan": False,
             "advertise": True, "udp": True}
    bodies = [
        # body, status, stored record (None: whatever open mode stores)
        (every, 201, lower),
        # Every defaulted key given: open mode fills no defaults.
        (dict(lower, Anchor=[{"anchorid": 5, "SCANNING": True, "broadcasting": False, "CONNECTED": False,
                              "Streaming": False}]), 201,
         dict(lower, anchor=[{"AnchorID": 5, "Broadcasting": False, "Connected": False, "Scanning": True,
                              "Streaming": False}])),
        (dict(every, Url="host:10", URL=None), 201, None),
    ]
    json_body = [("Content-Type", "application/json")]
    for body, status, want in bodies:
        body = {k: v for k, v in body.items() if v is not None}
        got = {}
        for name, g, auth_hs in (("open", open_, []), ("auth", auth, bearer(auth.writer))):
            put = call(g.http, "PUT", "/Line/line7", auth_hs + json_body, json.dumps(body))
            assert put[0] == status, (name, body, put[2])
            got[name] = json.loads(call(g.http, "GET", "/Line/line7", auth_hs)[2])
        assert got["auth"] == got["open"], body
        if want is not None:
            assert got["auth"] == want, body
    # A required key is required in any case: an anchor without its ID is refused.
    bad = dict(lower, Anchor=[{}])
    got = call(auth.http, "PUT", "/Line/line7", bearer(auth.writer) + json_body, json.dumps(bad))
    assert got[0] == 400 and "AnchorID" in got[2], got[2]


def put_raw(port, path, headers, body):
    """A PUT whose body the gateway may refuse before reading it; the answer's head and body."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        head = "".join(f"{k}: {v}\r\n" for k, v in headers)
        sock.sendall(f"PUT {path} HTTP/1.1\r\nHost: t\r\n{head}Content-Length: {len(body)}\r\n\r\n".encode())
        try:
            sock.sendall(body.encode())
        except OSError:
            pass  # closed after the answer
        answer = b""
        try:
            while chunk := sock.recv(65536):
                answer += chunk
        except ConnectionResetError:
            pass
    head, _, rest = answer.partition(b"\r\n\r\n")
    return head.decode(), rest.decode()


def test_bodies_past_the_limit_get_413(sim, gateway, keys):
    # The table routes' own body cap is raised here to show the server's.
    g = start_auth(sim, gateway, keys, env={"TAVIK_REST_MAX_BODY_BYTES": str(2 * MIB)})
    big = '{"description":"' + "x" * (MIB - 17) + '"}'
    assert len(big) == MIB + 1
    for headers in (bearer(g.writer), bearer(g.reader), []):
        head, body = put_raw(g.http, "/Line/a", headers + [("Content-Type", "application/json")], big)
        assert head.startswith("HTTP/1.1 413 Request Entity Too Large\r\n"), head
        assert body == msg("Request Entity Too Large")
    # At the limit the body is validated, filled in and stored.
    at = big[:16] + big[17:]
    got = call(g.http, "PUT", "/Line/a", bearer(g.writer) + [("Content-Type", "application/json")], at)
    assert got[0] == 201 and json.loads(got[2])["scan"] is True


# --- the document -------------------------------------------------------------------------------


def source_document(port):
    doc = json.loads((pathlib.Path(SOURCE) / "src" / "api" / "openapi.json").read_text())
    doc["servers"][0]["url"] = f"http://localhost:{port}"
    return doc


def test_openapi_json_returns_the_document(sim, gateway, keys):
    g = start_auth(sim, gateway, keys)
    status, ctype, body, _ = call(g.http, "GET", "/openapi.json", bearer(g.reader))
    assert (status, ctype) == (200, JSON) and body.endswith("\n")
    assert json.loads(body) == source_document(g.http)
    pretty = call(g.http, "GET", "/openapi.json?pretty", bearer(g.reader))[2]
    assert pretty.startswith('{\n  "openapi": "3.0.3",') and json.loads(pretty) == json.loads(body)
    assert call(g.http, "GET", "/openapi.json")[0] == 403
    assert call(g.http, "GET", "/metrics", bearer(g.reader))[0] == 200


def test_open_mode_serves_every_documented_route(sim, gateway):
    s = sim(scenario="anchors: 2\n")
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 2}})
    g.up()
    doc = source_document(g.http)
    values = {"AnchorID": "nowhere-1", "OnOff": "off", "MAC": MAC, "Handle": "1", "Name": "nowhere", "Line": "line1",
              "UUID": "2a00"}
    seen = 0
    for path, item in doc["paths"].items():
        for method, op in item.items():
            target = re.sub(r"\{(\w+)\}", lambda m: values[m.group(1)], path)
            # The event streams do not end on their own: a head is enough.
            if op["operationId"] in ("GetScan", "GetObservations", "GetEvents"):
                method = "head"
            headers = [("connect", "false")] if op["operationId"] == "PutNodeBroadcast" else []
            body = None
            if "requestBody" in op:
                headers.append(("Content-Type", "application/json"))
                body = "{}"
            got = call(g.http, method.upper(), target, headers, body)
            framework = {404: msg("Not Found"), 405: msg("Method Not Allowed")}
            assert framework.get(got[0]) != got[2], f"{method.upper()} {path} is not served"
            seen += 1
    assert seen == 36
    assert json.loads(call(g.http, "GET", "/openapi.json")[2]) == doc
