"""The gateway heals itself: lost lines come back with back-off, and on a
signal it switches its radios off before it ends."""
import re
import signal
import time
import urllib.request

import pytest

from conftest import free_port
from rig import EventsClient, StreamClient, flood_seqs, gateway, parse, sim, tcp_states  # noqa: F401

FAST = {"TAVIK_RETRY_MIN_MS": "200", "TAVIK_RETRY_MAX_MS": "1000"}
LONG = 60  # seconds: a generous deadline for anything that happens on its own


def wait_until(cond, timeout=LONG, what="condition"):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            pytest.fail(f"{what} did not hold within {timeout}s")
        time.sleep(0.05)


def metrics(port):
    """The gateway's /metrics as {(name, frozenset(labels)): value}."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=30) as r:
        text = r.read().decode()
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = re.match(r'^([a-z_]+)(?:\{(.*)\})? (\S+)$', line)
        assert m, line
        labels = frozenset(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(2) or ""))
        out[(m.group(1), labels)] = float(m.group(3))
    return out


def metric(port, name, **labels):
    return metrics(port).get((name, frozenset(labels.items())))


def no_loss(seqs, anchors):
    for a in anchors:
        assert seqs[a] == list(range(seqs[a][0], seqs[a][0] + len(seqs[a]))), a


def contiguous_runs(seqs):
    """Splits a flood sequence where it starts again (a new bridge session)."""
    runs = [[seqs[0]]]
    for s in seqs[1:]:
        if s <= runs[-1][-1]:
            runs.append([s])
        else:
            runs[-1].append(s)
    return runs


def test_a_dropped_bridge_comes_back_while_the_other_line_loses_nothing(sim, gateway):
    s1 = sim("--flood-rate", "300", "--boot-text", "hi", scenario="anchors: 2\n")
    s2 = sim("--flood-rate", "300", scenario="anchors: 2\n")
    g = gateway({"line1": {"url": f"127.0.0.1:{s1.port}", "anchors": 2, "scan": True},
                 "line2": {"url": f"127.0.0.1:{s2.port}", "anchors": 2, "scan": True}}, env_extra=FAST)
    g.up(timeout=LONG)
    errs = StreamClient(g.error)
    events = EventsClient(g.http)
    c = StreamClient(g.scan)
    lines = c.lines_until(lambda ls: len(flood_seqs(ls)) == 4 and min(map(len, flood_seqs(ls).values())) >= 100,
                          timeout=LONG)
    s1.signal(signal.SIGUSR1)  # the first bridge drops its gateway connection
    out = g.proc.wait_for("\nLine: line1 is back\n", timeout=LONG)
    assert "\nLine: line1 lost: closed by the bridge\n" in out, out
    assert re.search(r"\nLine: line1 retry 1 in \d+ ms\n", out), out
    # Brought up again as at start: set up, then scanning as configured.
    back = out[out.index("Line: line1 lost"):]
    for a in ("line1-01", "line1-02"):
        assert f"\n{a}:\n" in back and f"\nScanning Anchor:\t{a}" in back, back
    assert "Can't setup anchor" not in out

    # Its anchors scan again; the other line never lost a record.
    mark = len(lines)
    lines = c.lines_until(lambda ls: {"line1-01", "line1-02"} <= {parse(l).anchor for l in ls[mark:]} and
                          sum(parse(l).anchor.startswith("line2") for l in ls[mark:]) >= 300, timeout=LONG)
    seqs = flood_seqs(lines)
    for a in ("line2-01", "line2-02"):
        assert seqs[a] == list(range(seqs[a][0], seqs[a][0] + len(seqs[a]))), a
    for a in ("line1-01", "line1-02"):
        for run in contiguous_runs(seqs[a]):  # nothing lost within a session
            assert run == list(range(run[0], run[0] + len(run))), a

    # The lost connection's socket was closed, not left half-closed.
    wait_until(lambda: tcp_states(s1.port) == ["ESTABLISHED"], what=f"one socket to the bridge ({tcp_states(s1.port)})")

    got = events.lines_until(lambda ls: any(" Line: line1 is back" in l for l in ls), timeout=LONG)
    pat = re.compile(r"^\d{13}: Line: line1 (lost: closed by the bridge|retry 1 in \d+ ms|is back)$")
    assert len([l for l in got if pat.match(l)]) == 3, got
    # The same on the process log; the error stream carries only what anchors send.
    log = g.proc.stderr()
    for text in ("Line: line1 lost: closed by the bridge", "Line: line1 is back"):
        assert re.search(rf"^\d{{4}}/\d\d/\d\d \d\d:\d\d:\d\d {text}$", log, re.M), log
    # The anchors' greetings at the second connect (the first came before
    # this client) follow any report of the loss on the stream's queue.
    got = errs.lines_until(lambda ls: sum(l.endswith(" says: hi") for l in ls) == 2, timeout=LONG)
    assert [l for l in got if not l.endswith(" says: hi")] == [], got

    assert metric(g.http, "tavik_line_losses_total", line="line1") == 1
    assert metric(g.http, "tavik_line_reconnects_total", line="line1") == 1
    assert metric(g.http, "tavik_line_connected", line="line1") == 1
    assert metric(g.http, "tavik_line_losses_total", line="line2") == 0


RECOVERY = {"TAVIK_HEALTH_PERIOD_MS": "200", "TAVIK_RETRY_MIN_MS": "200", "TAVIK_RETRY_MAX_MS": "1000"}


def test_an_anchor_gone_silent_is_reset_while_the_others_never_stop(sim, gateway):
    s = sim("--control-port", "0", "--flood-rate", "200", scenario="anchors: 3\n")
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 3, "scan": True}},
                env_extra={**RECOVERY, "TAVIK_ANCHOR_SILENCE_MS": "3000"})
    g.up(timeout=LONG)
    errs = StreamClient(g.error)
    events = EventsClient(g.http)
    c = StreamClient(g.scan)
    lines = c.lines_until(lambda ls: len(flood_seqs(ls)) == 3, timeout=LONG)
    assert s.command("silence 2") == "ok"
    out = g.proc.wait_for("\nline1-02: anchor recovered\n", timeout=LONG)
    assert re.search(r"\nline1-02: recovering anchor: no reports for [\d.]+ s while its line reports\n", out), out
    assert "line1-01: recovering" not in out and "line1-03: recovering" not in out

    mark = len(lines)
    lines = c.lines_until(lambda ls: "line1-02" in {parse(l).anchor for l in ls[mark:]}, timeout=LONG)
    no_loss(flood_seqs(lines), ["line1-01", "line1-03"])
    events.lines_until(lambda ls: any(re.match(r"^\d{13}: Anchor: line1-02 recovered$", l) for l in ls),
                       timeout=LONG)

    assert metric(g.http, "tavik_anchor_recoveries_total", line="line1", anchor="line1-02") >= 1
    assert metric(g.http, "tavik_anchor_recoveries_total", line="line1", anchor="line1-01") == 0
    assert metric(g.http, "tavik_anchor_state", line="line1", anchor="line1-02", state="ready") == 1


def test_an_anchor_that_stays_silent_after_its_reset_is_not_reset_again(sim, gateway):
    s = sim("--control-port", "0", "--flood-rate", "200", scenario="anchors: 3\n")
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 3, "scan": True}},
                env_extra={**RECOVERY, "TAVIK_ANCHOR_SILENCE_MS": "2000", "TAVIK_ANCHOR_PROBE_MS": "300"})
    g.up(timeout=LONG)
    c = StreamClient(g.scan)
    c.lines_until(lambda ls: len(flood_seqs(ls)) == 3, timeout=LONG)
    assert s.command("silence 2 hold") == "ok"  # a reset does not mend it
    g.proc.wait_for("\nline1-02: anchor recovered\n", timeout=LONG)
    # Where a second reset would start, the gateway says once that it holds off.
    held = "line1-02: no reports since its recovery, though it answers: not recovered again until it reports"
    g.proc.wait_for(held, timeout=LONG, stream="stderr")  # the process log
    out = g.proc.stdout()
    assert out.count("line1-02: recovering anchor") == 1, out
    # Still silent, still answering its probes: no further reset, no second notice.
    mark = len(s.stdout())
    wait_until(lambda: s.stdout()[mark:].count("anchor 2: hci 01 09 10 00") >= 3, what="three probes")
    assert g.proc.stdout().count("line1-02: recovering anchor") == 1
    assert g.proc.stderr().count(held) == 1

    # Once it reports again, a later silence is recovered as before. A record of
    # it still unread from before its silence would not count: its time tells.
    since = int(time.time() * 1000)
    assert s.command("silence 2 off") == "ok"
    mark = len(c.lines_until(lambda ls: True))
    c.lines_until(lambda ls: any(r.anchor == "line1-02" and r.time >= since for r in map(parse, ls[mark:])),
                  timeout=LONG)
    assert s.command("silence 2") == "ok"
    wait_until(lambda: g.proc.stdout().count("line1-02: anchor recovered") == 2, what="second recovery")


def test_an_anchor_that_stops_answering_is_recovered_once_it_answers_again(sim, gateway):
    s = sim("--control-port", "0", "--flood-rate", "200", scenario="anchors: 3\n")
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 3, "scan": True}}, setup_timeout_ms=3000,
                env_extra={**RECOVERY, "TAVIK_HCI_REPLY_TIMEOUT_MS": "500", "TAVIK_ANCHOR_PROBE_MS": "300",
                           "TAVIK_ANCHOR_SILENCE_MS": "0"})
    g.up(timeout=LONG)
    c = StreamClient(g.scan)
    lines = c.lines_until(lambda ls: len(flood_seqs(ls)) == 3, timeout=LONG)
    assert s.command("deaf 2 4000") == "ok"
    out = g.proc.wait_for("\nline1-02: recovering anchor: 3 commands got no reply\n", timeout=LONG)
    out = g.proc.wait_for("\nline1-02: anchor recovered\n", timeout=LONG)
    assert "line1-01: recovering" not in out and "line1-03: recovering" not in out
    assert metric(g.http, "tavik_anchor_command_timeouts_total", line="line1", anchor="line1-02") >= 3

    # It scans again; the others never stopped.
    mark = len(lines)
    lines = c.lines_until(lambda ls: sum(parse(l).anchor == "line1-02" for l in ls[mark:]) >= 20, timeout=LONG)
    no_loss(flood_seqs(lines), ["line1-01", "line1-03"])


def test_an_anchor_whose_controller_boots_again_is_set_up_again_at_once(sim, gateway):
    s = sim("--control-port", "0", "--flood-rate", "200", scenario="anchors: 3\n")
    # No health check runs during the test: only the boot text can start the recovery.
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 3, "scan": True, "advertise": True}},
                env_extra={**RECOVERY, "TAVIK_HEALTH_PERIOD_MS": "3600000", "TAVIK_ANCHOR_SILENCE_MS": "0",
                           "TAVIK_ANCHOR_PROBE_MS": "0"})
    g.up(timeout=LONG)
    events = EventsClient(g.http)
    c = StreamClient(g.scan)
    lines = c.lines_until(lambda ls: len(flood_seqs(ls)) == 3, timeout=LONG)
    # The boot texts of bring-up changed nothing.
    assert "recovering anchor" not in g.proc.stdout()

    mark = len(s.stdout())
    assert s.command("reboot 2") == "ok 1"
    out = g.proc.wait_for("\nline1-02: anchor recovered\n", timeout=LONG)
    assert out.count("recovering anchor") == 1, out
    assert "\nline1-02: recovering anchor: its controller booted again\n" in out, out
    booted = "line1-02: its controller booted again (reset or replaced): setting it up again"
    g.proc.wait_for(booted, timeout=LONG, stream="stderr")
    assert g.proc.stderr().count(booted) == 1
    events.lines_until(lambda ls: any(re.match(r"^\d{13}: Anchor: line1-02 recovering: its controller booted again$", l)
                                      for l in ls), timeout=LONG)

    # Set up from scratch and back to scanning and advertising; the others never stopped.
    wait_until(lambda: all(f"anchor 2: hci {h}" in s.stdout()[mark:]
                           for h in ("01 03 0c 00", "01 0c 20 02 01", "01 0a 20 01 01")), what="anchor 2 set up")
    mark = len(lines)
    lines = c.lines_until(lambda ls: sum(parse(l).anchor == "line1-02" for l in ls[mark:]) >= 20, timeout=LONG)
    no_loss(flood_seqs(lines), ["line1-01", "line1-03"])
    assert metric(g.http, "tavik_anchor_recoveries_total", line="line1", anchor="line1-02") == 1
    assert metric(g.http, "tavik_anchor_recoveries_total", line="line1", anchor="line1-01") == 0
    assert sum(e.count("recovering") for e in events.lines_until(lambda ls: True)) == 1


def test_a_line_down_at_start_is_retried_until_its_bridge_appears(sim, gateway):
    port = free_port()
    g = gateway({"line1": {"url": f"127.0.0.1:{port}", "anchors": 2, "scan": True}}, env_extra=FAST)
    out = g.up(timeout=LONG)
    assert f"can't initialise anchorBus: dial tcp 127.0.0.1:{port}: connection refused\n" in out
    g.proc.wait_for("Line: line1 retry 3 in", timeout=LONG)  # backing off, not giving up

    sim("--flood-rate", "200", scenario="anchors: 2\n", port=port)
    g.proc.wait_for("\nLine: line1 is back\n", timeout=LONG)
    c = StreamClient(g.scan)
    c.lines_until(lambda ls: {"line1-01", "line1-02"} <= {parse(l).anchor for l in ls}, timeout=LONG)


def test_a_signal_switches_every_radio_off_before_the_process_ends(sim, gateway):
    s = sim("--flood-rate", "100", scenario="anchors: 3\n")
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 3, "scan": True, "advertise": True}})
    g.up(timeout=LONG)
    c = StreamClient(g.scan)
    c.lines_until(lambda ls: len(ls) >= 10, timeout=LONG)
    before = s.stdout()
    t0 = time.monotonic()
    g.proc.signal(signal.SIGTERM)
    assert g.proc.wait(timeout=LONG) == 0
    took = time.monotonic() - t0
    out = g.proc.stdout()
    assert out.endswith("\nScan server terminates!") or out.endswith("\nError server terminates!"), out[-200:]
    after = s.stdout()[len(before):]
    for n in (1, 2, 3):
        assert f"anchor {n}: hci 01 0c 20 02 00 00" in after, after  # scan enable off
        assert f"anchor {n}: hci 01 0a 20 01 00" in after, after     # advertise enable off
    assert took < 30, took
