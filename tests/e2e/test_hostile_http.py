"""Hostile HTTP clients against the real gateway: oversized bodies and headers,
JSON nested without end, a line table filled with big records, slow and silent
request heads, connections held past the cap, a process out of descriptors, and
credentials sent in requests. After each the gateway lives,
answers a plain request, and its memory, threads and descriptors are back at
their baseline."""
import http.client
import json
import re
import resource
import selectors
import socket
import time

from conftest import scaled
from rig import back_to_baseline, figures, gateway  # noqa: F401 (fixtures)
from test_rest import call, err

MIB = 1 << 20


def started(gateway, **env):
    g = gateway({}, env_extra={k: str(v) for k, v in env.items()})
    g.up()
    assert request(g.http) == 404  # no routes yet: every request is the framework's 404
    return g, figures(g.proc.p.pid)


def request(port, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        c.request("GET", "/lines", headers=headers or {})
        r = c.getresponse()
        r.read()
        return r.status
    finally:
        c.close()


def answered_again(port, timeout=30.0):
    """Waits until a plain request is answered; returns its status."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return request(port)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def dial(port):
    return socket.create_connection(("127.0.0.1", port), timeout=30)


def read_all(s):
    """Everything the gateway sends until it closes (a reset ends it too)."""
    got = b""
    try:
        while chunk := s.recv(65536):
            got += chunk
    except ConnectionResetError:
        pass
    return got


def status_of(answer):
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else None


def pump(s, total, proc, block=b"x" * (256 * 1024)):
    """Sends `block` after `block`, up to `total` bytes, until the gateway stops
    taking them; returns the bytes sent and the highest resident memory of the
    gateway meanwhile."""
    sent = peak = 0
    s.settimeout(10)
    try:
        while sent < total:
            sent += s.send(block)
            peak = max(peak, figures(proc.p.pid).rss_kb)
    except OSError:  # closed, reset, or no longer read
        pass
    return sent, peak


def test_oversized_bodies_get_413_and_are_never_read_into_memory(gateway):
    g, base = started(gateway)
    # A declared length past 1 MiB is answered right after the head.
    for length in (MIB + 1, 10 * 1024 ** 3):
        with dial(g.http) as s:
            s.sendall(b"PUT /lines HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % length)
            assert status_of(read_all(s)) == 413, length
    # A chunked body one byte past 1 MiB, the last byte the one that passes.
    with dial(g.http) as s:
        s.sendall(b"PUT /lines HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n" % (MIB + 1)
                  + b"c" * (MIB + 1))
        answer = read_all(s)
        assert status_of(answer) == 413
        assert answer.endswith(b'{"message":"Request Entity Too Large"}\n')
    # 1 GiB bodies sent for real: the gateway stops reading near the limit.
    heads = [b"PUT /lines HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % 1024 ** 3,
             b"PUT /lines HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n" % 1024 ** 3]
    for head in heads:
        with dial(g.http) as s:
            s.sendall(head)
            sent, peak = pump(s, 1024 ** 3, g.proc)
        assert sent < 64 * MIB, head
        assert peak < base.rss_kb + 32 * 1024, (head, peak, base)
    assert request(g.http) == 404
    back_to_baseline(g.proc, base)


def test_oversized_headers_get_431(gateway):
    g, base = started(gateway)
    with dial(g.http) as s:
        s.sendall(b"GET /lines HTTP/1.1\r\nHost: t\r\nX-Fill: " + b"h" * (16 * 1024))
        assert status_of(read_all(s)) == 431
    # Header lines without end: the gateway stops reading them.
    with dial(g.http) as s:
        s.sendall(b"GET /lines HTTP/1.1\r\n")
        sent, peak = pump(s, 256 * MIB, g.proc, block=(b"X-A: " + b"a" * 100 + b"\r\n") * 1000)
    assert sent < 64 * MIB
    assert peak < base.rss_kb + 32 * 1024, (peak, base)
    assert request(g.http) == 404
    back_to_baseline(g.proc, base)


JSON_BODY = [("Content-Type", "application/json")]


def anchor_nested(depth):
    """A line body whose first anchor's AnchorID is arrays in arrays, the
    whole body `depth` deep."""
    n = depth - 3
    return '{"anchor":[{"AnchorID":' + "[" * n + "]" * n + "}]}"


def test_deeply_nested_json_is_refused_before_it_is_decoded(gateway):
    g, base = started(gateway)
    bad_line, bad_mqtt = err(400, "Invalid format for Line"), err(400, "Invalid format for MQTT Settings")
    for path, body, status, want in [
        ("/Line/deep", anchor_nested(27000), 400, bad_line),  # 54 KB: the gateway died writing the reply
        ("/Line/deep", anchor_nested(20000), 400, bad_line),  # 40 KB: stored, and listed at 800 MB
        ("/Line/deep", anchor_nested(65), 400, bad_line),
        ("/Line/deep", '{"x":' + '{"y":' * 64 + "1" + "}" * 65, 400, bad_line),  # under an ignored key too
        ("/Mqtt", '{"user":"u","x":' + "[" * 64 + "]" * 64 + "}", 400, bad_mqtt),
        ("/Line/deep", anchor_nested(64), 201, None),
        # Brackets inside strings are text, escaped quotes included.
        ("/Line/text", r'{"description":"\\\"' + "[{" * 1000 + '"}', 201, None),
        ("/Mqtt", '{"user":"u","x":' + "[" * 63 + "]" * 63 + "}", 201, None),
    ]:
        got = call(g.http, "PUT", path, JSON_BODY, body)
        assert got[0] == status, (path, len(body), got[2][:200])
        if want is not None:
            assert got[2] == want, path
    stored, depth = json.loads(call(g.http, "GET", "/Line/deep")[2])["anchor"][0]["AnchorID"], 1
    while stored and isinstance(stored, list):
        stored, depth = stored[0], depth + 1
    assert (stored, depth) == ([], 61)
    assert json.loads(call(g.http, "GET", "/Line/text")[2])["description"] == '\\"' + "[{" * 1000
    listed = call(g.http, "GET", "/Lines?pretty")
    assert listed[0] == 200 and len(listed[2]) < 64 * 1024
    assert g.proc.p.poll() is None
    back_to_baseline(g.proc, base)


def line_body(size=0):
    """A line body of exactly `size` bytes (at least the shortest one)."""
    body = '{"anchors":2,"description":""}'
    return body[:-2] + "d" * max(0, size - len(body)) + '"}'


def test_line_table_has_limits(gateway):
    g, base = started(gateway)
    # A body at the cap is stored; one byte more is refused before it is decoded.
    assert call(g.http, "PUT", "/Line/big", JSON_BODY, line_body(65536))[0] == 201
    for path, what in (("/Line/big", "Line"), ("/Mqtt", "MQTT Settings")):
        got = call(g.http, "PUT", path, JSON_BODY, line_body(65537))
        assert got[:3] == (413, "application/json; charset=UTF-8", err(413, f"{what} larger than 65536 bytes")), path
    assert len(call(g.http, "GET", "/Line/big")[2]) > 65536
    # 64 lines at most: a new name past them is refused, a stored one is still replaced.
    for i in range(63):
        assert call(g.http, "PUT", f"/Line/l{i}", JSON_BODY, line_body())[0] == 201, i
    assert call(g.http, "PUT", "/Line/l63", JSON_BODY, line_body())[:3] == (
        400, "application/json; charset=UTF-8", err(400, "Too many lines: at most 64"))
    assert call(g.http, "GET", "/Line/l63")[0] == 404
    assert call(g.http, "PUT", "/Line/L0", JSON_BODY, '{"anchors":5}')[0] == 201
    assert call(g.http, "DELETE", "/Line/big")[0] == 204
    assert call(g.http, "PUT", "/Line/l63", JSON_BODY, line_body())[0] == 201
    assert len(json.loads(call(g.http, "GET", "/Lines")[2])) == 64
    # A flood of big bodies (400 of 544 KB took the gateway from 19 to 479 MiB) costs nothing lasting.
    flood = line_body(544 * 1024)
    for i in range(400):
        got = call(g.http, "PUT", f"/Line/f{i}", JSON_BODY, flood)
        assert got[0] == 413, (i, got[2][:200])
    assert len(json.loads(call(g.http, "GET", "/Lines")[2])) == 64
    back_to_baseline(g.proc, base)


def trickle(socks, every=0.05, timeout=30.0):
    """Sends one byte to each socket every `every` seconds until the gateway
    answers or closes it; returns {socket: (answer, seconds taken)}."""
    sel = selectors.DefaultSelector()
    start = time.monotonic()
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    ended = {}
    while len(ended) < len(socks) and time.monotonic() - start < timeout:
        for key, _ in sel.select(every):
            s = key.fileobj
            sel.unregister(s)
            s.setblocking(True)
            ended[s] = (read_all(s), time.monotonic() - start)
        for s in socks:
            if s not in ended:
                try:
                    s.send(b"a")
                except OSError:
                    pass
    sel.close()
    return ended


def test_slow_request_heads_are_cut_off(gateway):
    g, base = started(gateway, TAVIK_HTTP_READ_TIMEOUT_MS=500)
    # One header byte at a time: 408 once the time-out has passed.
    with dial(g.http) as s:
        s.sendall(b"GET /lines HTTP/1.1\r\nHost: t\r\nX-Slow: ")
        ended = trickle([s])
    assert s in ended, "not cut off"
    answer, took = ended[s]
    assert status_of(answer) == 408
    assert took >= 0.5
    # A crowd of them: every one is cut off, none is left holding its connection.
    crowd = [dial(g.http) for _ in range(50)]
    for s in crowd:
        s.sendall(b"GET /lines HTTP/1.1\r\nHost: t\r\nX-Slow: ")
    ended = trickle(crowd)
    assert len(ended) == len(crowd), f"{len(crowd) - len(ended)} not cut off"
    assert {status_of(a) for a, _ in ended.values()} <= {408, None}
    for s in crowd:
        s.close()
    # A client that goes silent mid-head is closed without an answer.
    with dial(g.http) as s:
        s.sendall(b"GET /lines HTTP/1.1\r\nHost: t\r\n")
        assert read_all(s) == b""
    assert request(g.http) == 404
    back_to_baseline(g.proc, base)


def dial_from(port, source):
    """A connection from another loopback address of this machine."""
    return socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))


def ask(s, path=b"/lines"):
    """One request on a kept-alive connection; the answer's status, head and
    body (when it has a length), or (None, b"", b"") when the gateway closed
    the connection instead."""
    try:
        s.sendall(b"GET %s HTTP/1.1\r\nHost: t\r\n\r\n" % path)
        head = b""
        while b"\r\n\r\n" not in head and (c := s.recv(1)):
            head += c
    except (ConnectionResetError, BrokenPipeError):
        return None, b"", b""
    body = b""
    if (n := re.search(rb"\r\nContent-Length: (\d+)\r\n", head)) and int(n.group(1)):
        body = s.recv(int(n.group(1)), socket.MSG_WAITALL)
    return status_of(head), head, body


def hold(port, n, source="127.0.0.1"):
    """`n` kept-alive connections that were served."""
    held = []
    deadline = time.monotonic() + 30
    while len(held) < n:
        assert time.monotonic() < deadline, f"held only {len(held)}"
        s = dial_from(port, source)
        if ask(s)[0] == 404:
            held.append(s)
        else:  # an earlier probe may still be counted
            s.close()
            time.sleep(0.05)
    return held


def test_connections_past_the_cap_are_closed_at_once(gateway):
    g, base = started(gateway, TAVIK_HTTP_MAX_CONNECTIONS=8, TAVIK_HTTP_RESERVED_CONNECTIONS=2,
                      TAVIK_HTTP_READ_TIMEOUT_MS=60000, TAVIK_HTTP_IDLE_TIMEOUT_MS=60000)
    held = hold(g.http, 6)
    # The last two slots are kept back: they serve health checks only, once.
    with dial(g.http) as s:
        status, head, body = ask(s)
        assert (status, body, read_all(s)) == (503, b'{"message":"Service Unavailable"}\n', b""), head
    with dial(g.http) as s:
        status, head, _ = ask(s, b"/metrics")
        assert status == 200 and b"\r\nConnection: close\r\n" in head, head
        assert read_all(s) == b""
    kept = [dial(g.http) for _ in range(2)]
    deadline = time.monotonic() + 30
    while True:  # past the cap, a connection is closed at once
        with dial(g.http) as s:
            s.sendall(b"GET /lines HTTP/1.1\r\nHost: t\r\n\r\n")
            if read_all(s) == b"":
                break
        assert time.monotonic() < deadline, "the kept-back slots were never taken"
    # A probe answered in a kept-back slot gives its place back a moment after its answer, so one
    # may still be answered 503 there; every other is closed at once.
    refused = 0
    deadline = time.monotonic() + 30
    while refused < 20:
        with dial(g.http) as s:
            try:
                s.sendall(b"GET /lines HTTP/1.1\r\nHost: t\r\n\r\n")
            except OSError:
                pass
            got = read_all(s)
        assert got == b"" or got.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"), got
        refused += got == b""
        assert time.monotonic() < deadline, f"{refused} of 20 connections past the cap closed at once"
    g.proc.wait_for("http server: 8 connections open, closing new ones", stream="stderr")
    assert g.proc.p.poll() is None
    for s in held + kept:
        s.close()
    assert answered_again(g.http) == 404
    # Counted once a burst is over; a refused probe while holding may be reported
    # as a burst of its own, so the reports are summed.
    def closed():
        return sum(int(n) for n in re.findall(r"http server: closed (\d+) connections past the cap\n",
                                               g.proc.stderr()))
    deadline = time.monotonic() + 30
    while closed() < 20 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert closed() >= 20, g.proc.stderr()
    back_to_baseline(g.proc, base)


def test_health_checks_get_through_a_crowd_of_kept_alive_clients(gateway):
    # 40 clients from 8 addresses, each asking every half second (the idle
    # time is far off), against 32 slots: before, they held every slot.
    g, base = started(gateway, TAVIK_HTTP_MAX_CONNECTIONS=32, TAVIK_HTTP_RESERVED_CONNECTIONS=4)
    crowd = []
    for i in range(40):
        s = dial_from(g.http, f"127.0.0.{2 + i % 8}")
        if ask(s)[0] == 404:
            crowd.append(s)
        else:
            s.close()
    for _ in range(10):
        for path in (b"/metrics", b"/status"):
            with dial(g.http) as s:
                assert ask(s, path)[0] == 200, path
        for s in crowd:
            assert ask(s)[0] == 404
        time.sleep(0.5)  # the crowd's pace, not a wait for a result
    assert len(crowd) == 28  # the kept-back slots served the others once and closed them
    assert g.proc.p.poll() is None
    for s in crowd:
        s.close()
    back_to_baseline(g.proc, base)


def test_one_client_address_gets_its_share_of_the_slots(gateway):
    g, base = started(gateway, TAVIK_HTTP_MAX_CONNECTIONS=32, TAVIK_HTTP_MAX_PER_CLIENT=8,
                      TAVIK_HTTP_IDLE_TIMEOUT_MS=60000)
    held = hold(g.http, 8, "127.0.0.2")
    for _ in range(5):
        with dial_from(g.http, "127.0.0.2") as s:
            assert ask(s)[0] is None
    g.proc.wait_for("http server: 8 connections open from 127.0.0.2, closing new ones from it", stream="stderr")
    others = hold(g.http, 8, "127.0.0.3") + hold(g.http, 4)
    for s in held + others:
        s.close()
    # Its slots come back with its connections.
    for s in hold(g.http, 8, "127.0.0.2"):
        s.close()
    back_to_baseline(g.proc, base)


def test_idle_connections_are_closed_and_requests_under_way_are_not(gateway):
    g, base = started(gateway, TAVIK_HTTP_IDLE_TIMEOUT_MS=300)
    deadline = scaled(10)
    # Kept alive after an answer, then silent; or never a byte.
    answered = dial(g.http)
    assert ask(answered)[0] == 404
    silent = dial(g.http)
    for s in (answered, silent):
        s.settimeout(deadline)
        assert read_all(s) == b"", "not closed"
        s.close()
    # A request that takes longer than the idle time to arrive is answered.
    with dial(g.http) as s:
        for byte in b"GET /lines HTTP/1.1\r\nHost: t\r\n\r\n":
            s.send(bytes([byte]))
            time.sleep(0.05)  # the client's pace
        s.settimeout(deadline)
        assert status_of(read_all(s)) == 404
    assert request(g.http) == 404
    back_to_baseline(g.proc, base)


def test_scan_streams_have_a_cap_of_their_own(gateway):
    g, base = started(gateway, TAVIK_HTTP_MAX_STREAMS=2)

    def stream():
        s = dial(g.http)
        status, _, body = ask(s, b"/scan")
        return s, status, body

    streams = [stream() for _ in range(2)]
    assert [st for _, st, _ in streams] == [200, 200]
    s, status, body = stream()
    assert status == 503
    assert (body, read_all(s)) == (b'{"message":"Service Unavailable"}\n', b"")
    s.close()
    with dial(g.http) as s:
        assert ask(s, b"/metrics")[0] == 200
    streams[0][0].close()
    deadline = time.monotonic() + scaled(30)
    while True:  # the slot comes back once the gateway sees the stream end
        s, status, body = stream()
        if status == 200:
            break
        s.close()
        assert time.monotonic() < deadline, (f"the stream's slot never came back: last answer {status} {body!r}\n"
                                             f"{g.proc.stdout()[-3000:]}\n{g.proc.stderr()[-3000:]}")
        time.sleep(0.05)
    for c in (s, streams[1][0]):
        c.close()
    back_to_baseline(g.proc, base)


def test_running_out_of_descriptors_pauses_http_only_while_it_lasts(gateway):
    g, base = started(gateway, TAVIK_HTTP_READ_TIMEOUT_MS=60000)
    pid = g.proc.p.pid
    soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (base.fds + 16, hard))
    flood = []
    try:
        for _ in range(64):
            s = dial(g.http)
            s.sendall(b"GET /lines HTTP/1.1\r\nHost: t\r\n\r\n")
            flood.append(s)
        g.proc.wait_for("http server: accept: Too many open files; trying again", stream="stderr")
        assert g.proc.p.poll() is None
    finally:
        for s in flood:
            s.close()
    assert answered_again(g.http) == 404
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
    back_to_baseline(g.proc, base)


def test_credentials_never_reach_the_request_log(gateway):
    g, base = started(gateway)
    assert request(g.http, {"Authorization": "Bearer secret", "proxy-authorization": "Basic c2VjcmV0",
                            "COOKIE": "sid=secret", "X-Trace": "kept"}) == 404
    out = g.proc.wait_for('"X-Trace":"kept"')
    line = next(l for l in out.splitlines() if '"X-Trace":"kept"' in l)
    assert '"Authorization":"[redacted]"' in line
    assert '"proxy-authorization":"[redacted]"' in line
    assert '"COOKIE":"[redacted]"' in line
    assert "secret" not in out and "c2VjcmV0" not in out
    back_to_baseline(g.proc, base)
