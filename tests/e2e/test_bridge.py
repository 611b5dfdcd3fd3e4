"""Tavik-Bridge: real HCI controllers (BlueZ's emulated ones, a scripted one on
a pseudo-terminal) served as a line to the gateway and to a frame-speaking
peer."""
import os
import re
import signal
import termios

import pytest

from bridge_rig import (FrameGateway, PtyController, UnixRelay, bridge, btvirt, btvirt_shim, channel,  # noqa: F401
                        command_complete, wait_until)
from conftest import binary, scaled
from rig import Gate, StreamClient, gateway, parse  # noqa: F401 (fixtures)
import subprocess

RESET = bytes([0x01, 0x03, 0x0C, 0x00])
READ_BDADDR = bytes([0x01, 0x09, 0x10, 0x00])


# --- gateway -> Tavik-Bridge -> BlueZ's emulated controllers ------------------------------


def test_gateway_drives_emulated_controllers_and_one_pulled_away_is_recovered(btvirt, bridge, gateway, tmp_path):
    relay = UnixRelay(tmp_path / "relay-2", btvirt)
    b = bridge("--anchor", f"1=unix:{btvirt}", "--anchor", f"2=unix:{relay.path}", "--anchor", f"3=unix:{btvirt}")
    for n in (1, 2, 3):
        b.wait_for(f"anchor {n}: controller open: unix:")
    gate = Gate(b.port)  # the bridge waits until the stream clients are there
    g = gateway({"line1": {"url": f"127.0.0.1:{gate.port}", "anchors": 3, "scan": True, "advertise": True}},
                env_extra={"TAVIK_HCI_REPLY_TIMEOUT_MS": "300", "TAVIK_ANCHOR_PROBE_MS": "200",
                           "TAVIK_RETRY_MIN_MS": "200", "TAVIK_RETRY_MAX_MS": "1000"})
    try:
        g.proc.wait_for("\nError server listen to port")
        errs, scans = StreamClient(g.error), StreamClient(g.scan)
        g.proc.wait_for("Got incoming Error Server connection from: " + errs.local)
        g.proc.wait_for("Got incoming Scan Server connection from: " + scans.local)
        gate.opened.set()
        out = g.up(timeout=60)
        for n in (1, 2, 3):
            assert f"Scanning Anchor:\tline1-0{n}" in out and f"Advertising Anchor:\tline1-0{n}" in out, out
        assert "Can't setup anchor" not in out
        says = re.compile(r"^\d{13}: Anchor: ([ \d]\d) says: boot$")
        errs.lines_until(lambda ls: sorted(m.group(1) for m in map(says.match, ls) if m) == [" 1", " 2", " 3"])

        # Every anchor advertises its name, and the others hear it.
        def heard(lines):
            return {(r.anchor, r.addr) for r in map(parse, lines)}
        # Each anchor hears, and each anchor's controller is heard.
        lines = scans.lines_until(lambda ls: len({a for a, _ in heard(ls)}) == 3 and len({ad for _, ad in heard(ls)}) == 3,
                                  timeout=30)
        before = len(lines)

        # Anchor 2's controller goes away for a while: the gateway recovers it
        # once it is back; anchors 1 and 3 hear its new controller advertise.
        relay.unplug()
        b.wait_for("anchor 2: controller lost: end of stream")
        g.proc.wait_for("line1-02: recovering anchor:", timeout=30)
        relay.plug()
        wait_until(lambda: b.stdout().count("anchor 2: controller open:") == 2, 30, "anchor 2 open again")
        g.proc.wait_for("line1-02: anchor recovered", timeout=60)
        errs.lines_until(lambda ls: any(l.endswith("Anchor:  2 says: controller lost: end of stream") for l in ls))
        errs.lines_until(lambda ls: sum(1 for l in ls if l.endswith("Anchor:  2 says: boot")) == 2)
        after = scans.lines_until(lambda ls: {r.anchor for r in map(parse, ls[before:])}
                                  >= {"line1-01", "line1-02", "line1-03"}, timeout=60)[before:]
        new2 = {r.addr for r in map(parse, after) if r.anchor in ("line1-01", "line1-03")}
        assert new2, after
        assert "anchor 1: controller lost" not in b.stdout() and "anchor 3: controller lost" not in b.stdout()
        assert "line1-01: recovering" not in g.proc.stdout() and "line1-03: recovering" not in g.proc.stdout()
    finally:
        gate.close()
        relay.close()
