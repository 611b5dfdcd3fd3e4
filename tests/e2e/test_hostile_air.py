"""Peers that flood an advertising anchor over the air: the real gateway
against the simulator, whose virtual node connects to the anchor as a
central and floods it with signaling frames. The answers beyond what the
anchor's worker holds may be dropped (and counted), but the engine's own
work is not: advertising comes back after each link, so the node's second
run connects again."""
import re
import time
import urllib.request

from conftest import binary, scaled
from rig import gateway, sim_control  # noqa: F401 (fixtures)

CENTRAL = "c1:00:00:00:00:07"

SCENARIO = f"""
control_port: 0
anchors: 1
tcp_port: 0
udp_port: -1
nodes:
  - address: {CENTRAL}
    random: true
    interval_ms: 1000
    connectable: false
    central:
      anchor: 1
      after_ms: 50
      repeat: 2
      steps:
        - {{send: "0a 01 00 00", channel: 5, times: 5000}}
        - {{disconnect: true}}
"""


def metric(port, name, **labels):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=30) as r:
        text = r.read().decode()
    want = ",".join(f'{k}="{v}"' for k, v in labels.items())
    m = re.search(rf"^{name}\{{{re.escape(want)}\}} (\S+)$", text, re.M)
    return float(m.group(1)) if m else None


def wait(cond, timeout, what):
    """Waits until `cond` holds; `what()` tells what was seen when it did not."""
    deadline = time.monotonic() + scaled(timeout)
    while time.monotonic() < deadline:
        got = cond()
        if got:
            return got
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what()}")


def test_a_signaling_flood_does_not_keep_the_anchor_from_advertising_again(procs, tmp_path, gateway):
    sc = tmp_path / "scenario.yaml"
    sc.write_text(SCENARIO)
    s = procs([binary("Tavik-Sim"), "--scenario", str(sc)], tmp_path, name="sim")
    out = s.wait_for(" control port ")
    port = int(re.search(r"tcp port (\d+)", out).group(1))
    control = int(re.search(r"control port (\d+)", out).group(1))

    g = gateway({"line1": {"url": f"127.0.0.1:{port}", "anchors": 1, "advertise": True}})
    g.up()
    # Each run floods the link and hangs up; the second waits until the anchor
    # advertises again.
    runs = lambda: sim_control(control, f"central {CENTRAL}")  # noqa: E731
    wait(lambda: "runs=2 " in runs(), 60, lambda: f"a second run (last: {runs()!r})")
    assert "passed=2 failed=0" in runs(), runs()
    assert g.proc.p.poll() is None
    assert metric(g.http, "tavik_anchor_advertising", line="line1", anchor="line1-01") == 1
    dropped = metric(g.http, "tavik_anchor_answers_dropped_total", line="line1", anchor="line1-01")
    assert dropped is not None and 0 <= dropped <= 2 * 5000
