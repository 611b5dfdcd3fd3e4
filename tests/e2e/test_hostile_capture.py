"""Hostile use of the HCI captures while a line floods: a live client that
never reads, captures switched, downloaded and watched from many clients at
once, and a small ring under a steady flood. Each costs only itself: the scan
stream loses nothing, the ring keeps its bound, and the gateway's figures come
back to their baseline once the captures stop."""
import random
import socket
import threading
import time

import requests

from conftest import scaled
from rig import StreamClient, back_to_baseline, figures, gateway, sanitized, sim  # noqa: F401 (fixtures)
from test_hostile_streams import Drain, assert_no_loss

LIVE = b"GET /Anchor/line1-1/Capture/live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def flooding(sim, gateway, rate="400", env=None):
    s = sim("--flood-rate", rate, scenario="anchors: 2\n")
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 2, "scan": True}}, env_extra=env)
    g.up()
    g.base = f"http://127.0.0.1:{g.http}"
    healthy = Drain(StreamClient(g.scan))
    g.proc.wait_for("Got incoming Scan Server connection from: " + healthy.c.local)
    healthy.until(lambda ls: len(ls) >= 200)
    return g, healthy


def capture_status(g, anchor=0):
    return requests.get(g.base + "/status", timeout=scaled(30)).json()["lines"][0]["anchors"][anchor]["capture"]


def put(g, path):
    r = requests.put(g.base + path, timeout=scaled(30))
    assert r.status_code == 200, (path, r.text)


def test_live_client_that_never_reads_is_dropped_and_the_line_goes_on(sim, gateway):
    g, healthy = flooding(sim, gateway, rate="3000", env={"TAVIK_STREAM_BACKLOG_BYTES": str(64 << 10)})
    base = figures(g.proc.p.pid)
    put(g, "/Anchor/line1-1/Capture/on?adv=true")
    stalled = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.connect(("127.0.0.1", g.http))
    stalled.sendall(LIVE)
    mark = len(healthy.lines())
    g.proc.wait_for("line1-01: live capture: dropped a client", timeout=120, stream="stderr")
    at_drop = len(healthy.lines())
    assert at_drop - mark >= 200, "the scan stream was held up while the live client filled"
    lines = healthy.until(lambda ls: len(ls) >= at_drop + 1000)
    assert_no_loss(lines, {"line1-01", "line1-02"})
    cap = capture_status(g)
    assert cap["liveClients"] == 0 and cap["packets"] > 1000, cap
    stalled.settimeout(scaled(30))
    try:
        while stalled.recv(1 << 16):
            pass
    except ConnectionResetError:
        pass
    stalled.close()
    put(g, "/Anchor/line1-1/Capture/off")
    healthy.end()
    healthy.c.close()
    back_to_baseline(g.proc, base)


def test_switches_downloads_and_live_clients_racing(sim, gateway):
    g, healthy = flooding(sim, gateway)
    base = figures(g.proc.p.pid)
    stop = time.monotonic() + scaled(8)
    failures = []

    def switcher(seed):
        rnd = random.Random(seed)
        while time.monotonic() < stop:
            size = rnd.choice([4096, 65536, 1 << 20])
            r = requests.put(g.base + f"/Anchor/line1-1/Capture/{rnd.choice(['on', 'off'])}?size={size}"
                             f"&adv={rnd.choice(['true', 'false'])}", timeout=scaled(30))
            if r.status_code != 200:
                failures.append(("put", r.status_code, r.text))

    def downloader():
        while time.monotonic() < stop:
            r = requests.get(g.base + "/Anchor/line1-1/Capture", timeout=scaled(30))
            if r.status_code == 200 and not r.content.startswith(b"btsnoop\0\0\0\0\1\0\0\x03\xea"):
                failures.append(("download", r.content[:16]))
            elif r.status_code not in (200, 404):
                failures.append(("download", r.status_code, r.text))

    def watcher():
        while time.monotonic() < stop:
            c = socket.create_connection(("127.0.0.1", g.http), timeout=scaled(30))
            c.sendall(LIVE)
            got = b""
            try:
                while len(got) < 4096:
                    d = c.recv(4096)
                    if not d:
                        break
                    got += d
            finally:
                c.close()
            if not (got.startswith(b"HTTP/1.1 200") or got.startswith(b"HTTP/1.1 404")):
                failures.append(("live", got[:40]))

    ts = [threading.Thread(target=switcher, args=(i,)) for i in range(2)] + \
         [threading.Thread(target=downloader), threading.Thread(target=watcher), threading.Thread(target=watcher)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(timeout=scaled(120))
    assert failures == []
    assert all(not t.is_alive() for t in ts)
    # Whatever the race left, the last word holds.
    put(g, "/Anchor/line1-1/Capture/on?size=4096")
    assert capture_status(g)["size"] == 4096
    put(g, "/Anchor/line1-1/Capture/off")
    assert capture_status(g) is None
    lines = healthy.until(lambda ls: len(ls) >= 1000)
    assert_no_loss(lines, {"line1-01", "line1-02"})
    healthy.end()
    healthy.c.close()
    back_to_baseline(g.proc, base)


def test_small_ring_keeps_its_bound_under_a_steady_flood(sim, gateway):
    g, healthy = flooding(sim, gateway, rate="2000")
    put(g, "/Anchor/line1-1/Capture/on?adv=1&size=65536")
    g.proc.wait_for("line1-01: capture ring of 65536 bytes is full", timeout=60, stream="stderr")
    first = capture_status(g)
    warm = figures(g.proc.p.pid)
    deadline = time.monotonic() + scaled(10)
    last = first
    while time.monotonic() < deadline:
        last = capture_status(g)
        assert last["used"] <= last["size"] == 65536, last
        time.sleep(0.2)
    assert last["overwritten"] > first["overwritten"] and last["packets"] > first["packets"] + 1000, (first, last)
    # The ring is the capture's memory: nothing grows with the packets that pass through it (a sanitizer's
    # allocator keeps growing for a while whatever runs).
    slack = 8 * 1024 * (4 if sanitized(g.proc.p.pid) else 1)
    assert figures(g.proc.p.pid).rss_kb <= warm.rss_kb + slack
    assert g.proc.stderr().count("capture ring of 65536 bytes is full") == 1
    r = requests.get(g.base + "/Anchor/line1-1/Capture", timeout=scaled(30))
    assert r.status_code == 200 and 16 < len(r.content) <= 16 + 65536
    healthy.end()
    healthy.c.close()
