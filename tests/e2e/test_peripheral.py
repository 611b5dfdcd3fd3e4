"""Anchors as peripherals, end to end: the real gateway against one simulator
with two bridges (line1 on bridge 1, line2 on bridge 2). A virtual node that
acts as central runs a script of ATT requests against advertising anchor
line2-01 and is answered by the gateway's own ATT server; then anchor
line1-01 dials line2-01 through the REST connection route and reads its
device name. Advertising stops while a central is connected and resumes
when it leaves: a scanning anchor of line1 hears line2-01 go quiet and come
back."""
import re
import time

import requests

from conftest import binary
from rig import StreamClient, gateway, parse, sim_control  # noqa: F401 (fixtures)

LINE2_01 = "c0:de:00:00:01:01"
BEACON = "c1:00:00:00:00:20"

# The anchor serves the default services: the device name "Tavik" at 0x0003,
# Service Changed at 0x000E (indicate only, no handlers), its configuration
# descriptor at 0x000F.
SCENARIO = f"""
control_port: 0
bridges:
  - {{tcp_port: 0, udp_port: -1, anchors: 2}}
  - {{tcp_port: 0, udp_port: -1, anchors: 1}}
nodes:
  - {{address: "{BEACON}", random: true, interval_ms: 100, name: beacon, connectable: false}}
  - address: c1:00:00:00:00:07
    random: true
    interval_ms: 1000
    connectable: false
    central:
      anchor: 1
      bridge: 2
      after_ms: 50
      repeat: 1
      steps:
        - {{send: "02 f7 00", expect: "03 03 02"}}
        - {{send: "0a 03 00", expect: "0b 54 61 76 69 6b"}}
        - {{send: "10 01 00 ff ff 00 28", expect: "11 06 01 00 0b 00 00 18 0c 00 ff ff 01 18"}}
        - {{send: "08 01 00 ff ff 00 2a", expect: "09 07 03 00 54 61 76 69 6b"}}
        - {{send: "0c 0b 00 02 00", expect: "0d 06 00 00 00 d0 07"}}
        - {{send: "12 03 00 41", expect: "01 12 03 00 03"}}
        - {{send: "0a 0e 00", expect: "01 0a 0e 00 02"}}
        - {{send: "12 0f 00 02 00", expect: "13"}}
        - {{send: "0a 0f 00", expect: "0b 02 00"}}
        - {{send: "12 0f 00 01 00", expect: "01 12 0f 00 0e"}}
        - {{send: "12 0f 00 00 00", expect: "13"}}
        - {{send: "0e 03 00 05 00", expect: "01 0e 00 00 06"}}
        - {{send: "0a 00 01", expect: "01 0a 00 01 01"}}
        - {{disconnect: true}}
"""


def wait(cond, timeout=30.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = cond()
        if got:
            return got
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def heard(lines, addr, after_ms=0):
    return [r for r in map(parse, lines) if r.addr.lower() == addr and r.time > after_ms]


def test_centrals_find_the_default_services_and_advertising_pauses_while_connected(procs, tmp_path, gateway):
    sc = tmp_path / "scenario.yaml"
    sc.write_text(SCENARIO)
    s = procs([binary("Tavik-Sim"), "--scenario", str(sc)], tmp_path, name="sim")
    out = s.wait_for(" control port ")
    ports = [int(m) for m in re.findall(r"bridge \d+: \d+ anchors from [0-9a-f:]+, tcp port (\d+)", out)]
    control = int(re.search(r"control port (\d+)", out).group(1))
    assert len(ports) == 2, out

    g = gateway({"line1": {"url": f"127.0.0.1:{ports[0]}", "anchors": 2},
                 "line2": {"url": f"127.0.0.1:{ports[1]}", "anchors": 1, "advertise": True}},
                env_extra={"TAVIK_DIAL_TIMEOUT_MS": "20000"})
    g.up()
    base = f"http://127.0.0.1:{g.http}"
    scan = StreamClient(g.scan)
    try:
        # The scripted central connects as soon as line2-01 advertises and is
        # answered byte for byte by the gateway's ATT server.
        wait(lambda: "script passed" in s.stdout() or "script failed" in s.stdout(), what="the central's script")
        assert "script passed" in s.stdout(), s.stdout()
        assert "passed=1 failed=0" in sim_control(control, "central")

        for a in ("line1-1", "line1-2"):
            r = requests.put(f"{base}/Anchor/{a}/Scan/on", timeout=60)
            assert r.status_code == 200, r.text

        # Advertising came back after the scripted central left. The dialling
        # anchor has heard line2-01 too: it dials a public address as public.
        scan.lines_until(lambda ls: {r.anchor for r in heard(ls, LINE2_01)} >= {"line1-01", "line1-02"}, timeout=30)

        # The gateway's own central: line1-01 dials line2-01 and reads its name.
        r = requests.put(f"{base}/Anchor/line1-1/Connect/{LINE2_01}", timeout=60)
        assert (r.status_code, r.text) == (200, f"Anchor: line1-1 is connected to Node: {LINE2_01}!")
        linked = int(time.time() * 1000)
        r = requests.get(f"{base}/Anchor/line1-1/Handle/{LINE2_01}/3", timeout=60)
        assert (r.status_code, r.text) == (200, "Tavik".encode().hex())

        # While linked, line2-01 is silent: a beacon heard 20 times over two
        # seconds by the same scanner, line2-01 (every second) not once.
        lines = scan.lines_until(lambda ls: len(heard(ls, BEACON, linked + 200)) >= 20, timeout=30)
        assert heard(lines, LINE2_01, linked + 200) == []

        r = requests.put(f"{base}/Anchor/line1-1/Disconnect/{LINE2_01}", timeout=60)
        assert (r.status_code, r.text) == (200, f"Anchor: line1-1 is disconnected from Node: {LINE2_01}!")
        unlinked = int(time.time() * 1000)
        scan.lines_until(lambda ls: heard(ls, LINE2_01, unlinked), timeout=30)
    finally:
        scan.close()
