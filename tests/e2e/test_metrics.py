"""The health page against Tavik-Sim: GET /metrics parses as Prometheus text,
and the figures of a flooding, scanning line and of a scan-stream client move
as the traffic does."""
import http.client
import re
import time

import pytest

from rig import StreamClient, gateway, sim  # noqa: F401 (fixtures)

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
SAMPLE = re.compile(rf"({NAME})(?:\{{(.*)\}})? (\S+)")
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"(?:,|$)')
UNESCAPE = {"\\\\": "\\", '\\"': '"', "\\n": "\n"}


def parse_metrics(text):
    """Types by family and values by (name, labels); fails on anything the text
    format 0.0.4 does not allow, on a second HELP or TYPE for a family, and on
    a sample outside its family's group."""
    assert text.endswith("\n"), text[-200:]
    helps, types, samples = set(), {}, {}
    current = None
    for line in text[:-1].split("\n"):
        if line.startswith("# HELP "):
            name = line.split(" ", 3)[2]
            assert re.fullmatch(NAME, name) and name not in helps, line
            helps.add(name)
            current = name
            continue
        if line.startswith("# TYPE "):
            parts = line.split(" ")
            assert len(parts) == 4 and parts[2] == current and parts[2] not in types, line
            assert parts[3] in ("counter", "gauge"), line
            types[parts[2]] = parts[3]
            continue
        m = SAMPLE.fullmatch(line)
        assert m, f"not a sample: {line!r}"
        name, labels, value = m.groups()
        assert name == current and name in types, f"sample outside its family: {line!r}"
        lab, pos = {}, 0
        while labels and pos < len(labels):
            lm = LABEL.match(labels, pos)
            assert lm and lm.group(1) not in lab, f"bad labels: {labels!r}"
            lab[lm.group(1)] = re.sub(r"\\.", lambda e: UNESCAPE[e.group(0)], lm.group(2))
            pos = lm.end()
        key = (name, frozenset(lab.items()))
        assert key not in samples, f"sample twice: {line!r}"
        samples[key] = float(value)
    assert helps == set(types)
    return types, samples


def scrape(port):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        c.request("GET", "/metrics")
        r = c.getresponse()
        body = r.read().decode("utf-8")
        assert r.status == 200, body
        assert r.getheader("Content-Type") == CONTENT_TYPE
        return parse_metrics(body)
    finally:
        c.close()


def value(samples, name, **labels):
    key = (name, frozenset(labels.items()))
    assert key in samples, f"no {name}{labels}; have {sorted(k for k in samples if k[0] == name)}"
    return samples[key]


def scrape_until(port, done, timeout=30.0):
    """The first scrape for which `done(samples)` holds."""
    deadline = time.monotonic() + timeout
    while True:
        _, s = scrape(port)
        if done(s):
            return s
        if time.monotonic() > deadline:
            pytest.fail(f"the figures did not get there in {timeout}s")
        time.sleep(0.05)


def test_the_figures_of_a_scanning_line_and_a_stream_client_move_with_the_traffic(sim, gateway):
    s = sim("--flood-rate", "300", scenario="anchors: 2\n")
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 2, "scan": True}})
    g.up()
    c = StreamClient(g.scan)
    g.proc.wait_for("Got incoming Scan Server connection from: " + c.local)
    got = len(c.lines_until(lambda ls: len(ls) >= 50))

    types, first = scrape(g.http)
    assert types["tavik_anchor_records_total"] == "counter"
    assert types["tavik_stream_clients"] == "gauge"
    assert value(first, "tavik_line_connected", line="line1") == 1
    assert value(first, "tavik_stream_clients", stream="scan") == 1
    assert value(first, "tavik_stream_clients", stream="error") == 0
    # Every line the client got was counted as sent before it went out.
    assert value(first, "tavik_stream_lines_sent_total", stream="scan") >= got
    anchors = [{"line": "line1", "anchor": f"line1-0{n}"} for n in (1, 2)]
    assert not any(k[0].startswith("tavik_anchor_") and ("anchor", "line1-03") in k[1] for k in first)
    for a in anchors:
        assert value(first, "tavik_anchor_scanning", **a) == 1
        assert value(first, "tavik_anchor_advertising", **a) == 0
        states = [k for k, v in first.items() if k[0] == "tavik_anchor_state" and set(a.items()) <= k[1] and v == 1]
        assert len(states) == 1, states
        assert 0 <= value(first, "tavik_anchor_last_report_age_seconds", **a) < 60
        assert value(first, "tavik_anchor_bad_packets_total", **a) == 0

    # Records keep flowing: every anchor's figures grow between two reads.
    c.lines_until(lambda ls: len(ls) >= got + 300)
    families = ("tavik_anchor_frames_total", "tavik_anchor_reports_total", "tavik_anchor_records_total")
    second = scrape_until(g.http, lambda now: all(
        value(now, f, **a) > value(first, f, **a) for f in families for a in anchors))
    assert (value(second, "tavik_stream_lines_sent_total", stream="scan")
            > value(first, "tavik_stream_lines_sent_total", stream="scan"))

    # A client that goes away leaves the gauge.
    c.close()
    scrape_until(g.http, lambda now: value(now, "tavik_stream_clients", stream="scan") == 0)
