"""Tavik-Bridge: real HCI controllers (BlueZ's emulated ones, a scripted one on
a pseudo-terminal) served as a line to the gateway and to a frame-speaking
peer."""
import os
import re
import signal
import termios
import time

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


def test_a_controller_swapped_faster_than_the_health_checks_is_set_up_again_on_its_boot(btvirt, bridge, gateway,
                                                                                         tmp_path):
    relay = UnixRelay(tmp_path / "relay-2", btvirt)
    b = bridge("--anchor", f"1=unix:{btvirt}", "--anchor", f"2=unix:{relay.path}")
    for n in (1, 2):
        b.wait_for(f"anchor {n}: controller open: unix:")
    gate = Gate(b.port)
    # No probe, no silence check, no health round during the test: only the boot text can mend anchor 2.
    g = gateway({"line1": {"url": f"127.0.0.1:{gate.port}", "anchors": 2, "scan": True, "advertise": True}},
                env_extra={"TAVIK_ANCHOR_PROBE_MS": "0", "TAVIK_ANCHOR_SILENCE_MS": "0",
                           "TAVIK_HEALTH_PERIOD_MS": "3600000"})
    try:
        g.proc.wait_for("\nError server listen to port")
        errs, scans = StreamClient(g.error), StreamClient(g.scan)
        g.proc.wait_for("Got incoming Error Server connection from: " + errs.local)
        g.proc.wait_for("Got incoming Scan Server connection from: " + scans.local)
        gate.opened.set()
        g.up(timeout=60)

        def both_hear(lines):
            rs = list(map(parse, lines))
            return {r.anchor for r in rs} == {"line1-01", "line1-02"}
        scans.lines_until(both_hear, timeout=30)
        assert "recovering anchor" not in g.proc.stdout()

        # A new controller behind anchor 2 (btvirt makes one per connection), at once.
        since = int(time.time() * 1000)
        relay.cut()
        g.proc.wait_for("\nline1-02: recovering anchor: its controller booted again\n", timeout=30)
        g.proc.wait_for("\nline1-02: anchor recovered\n", timeout=60)
        errs.lines_until(lambda ls: sum(1 for l in ls if l.endswith("Anchor:  2 says: boot")) == 2)
        # The old controller is gone with its connection: what is heard from
        # here on is the new one advertising, heard by anchor 1, and scanning
        # (told by the records' time: some from before the cut may still be unread).
        mark = len(scans.lines_until(lambda ls: True))
        scans.lines_until(lambda ls: both_hear([l for l in ls[mark:] if parse(l).time >= since]), timeout=60)
        assert g.proc.stdout().count("recovering anchor") == 1
    finally:
        gate.close()
        relay.close()


# --- a scripted controller on a serial line ------------------------------------------------


def adv_report(addr_byte, rssi=0xC0):
    data = bytes([2, 1, 6])
    params = bytes([0x02, 1, 0, 0]) + bytes([addr_byte, 0, 0, 0, 0, 0xC0]) + bytes([len(data)]) + data + bytes([rssi])
    return bytes([0x04, 0x3E, len(params)]) + params


def test_serial_controller_packets_in_any_pieces_garbage_skipped_and_a_vanished_device_comes_back(bridge, tmp_path):
    ctl = PtyController(tmp_path / "ttyH4")
    b = bridge("--anchor", f"20=serial:{ctl.link}:1000000:rtscts")
    b.wait_for("anchor 20: controller open: serial:")
    # The serial settings of the usual HCI UART firmware, on a raw line.
    iflag, oflag, cflag, lflag, ispeed, ospeed, cc = ctl.attrs()
    assert ispeed == ospeed == termios.B1000000
    assert cflag & termios.CRTSCTS and cflag & termios.CSIZE == termios.CS8 and not cflag & termios.PARENB
    assert not lflag & (termios.ICANON | termios.ECHO | termios.ISIG) and not oflag & termios.OPOST
    gw = FrameGateway(b.port)
    try:
        gw.wait_text(20, "boot")
        # Gateway to controller: a command and ACL data go out as they came.
        acl_out = bytes([0x02, 0x40, 0x00, 0x05, 0x00, 0x01, 0x00, 0x04, 0x00, 0x0A])
        gw.hci(20, RESET)
        gw.hci(20, acl_out)
        assert ctl.read_packet() == RESET
        assert ctl.read_packet() == acl_out

        # Controller to gateway: one packet in three writes, then
        # several packets in one write with garbage between them.
        reply = command_complete(0x0C03)
        for piece in (reply[:1], reply[1:3], reply[3:]):
            ctl.write(piece)
        acl_in = bytes([0x02, 0x40, 0x20, 0x06, 0x00, 0x02, 0x00, 0x04, 0x00, 0x0B, 0x01])
        garbage = bytes([0x00, 0xFF, 0x04, 0x00, 0x13, 0x77])  # 0x04 0x00: no event has code 0
        ctl.write(adv_report(1) + garbage + acl_in + adv_report(2))
        packets = wait_until(lambda: gw.of(20) if len(gw.of(20)) >= 4 else None, what="four packets")
        assert packets == [reply, adv_report(1), acl_in, adv_report(2)]
        text = gw.wait_text(20, "skipped")
        assert f"skipped {len(garbage)} bytes that start no HCI packet ({len(garbage)} in all)" in gw.texts(20)

        # The device vanishes: reported, and opened again when it is back.
        ctl.vanish()
        gw.wait_text(20, "controller lost: ")
        b.wait_for("anchor 20: controller lost: ")
        ctl.appear()
        gw.wait_text(20, "boot", count=2)
        texts = gw.texts(20)
        assert texts.index([t for t in texts if t.startswith("controller lost")][0]) < len(texts) - 1
        assert texts[-1] == "boot"  # the first message after the open
        assert ctl.attrs()[5] == termios.B1000000
        ctl.write(command_complete(0x1009, rest=bytes(6)))
        gw.wait_hci(20, lambda p: p == command_complete(0x1009, rest=bytes(6)))
        gw.hci(20, READ_BDADDR)
        assert ctl.read_packet() == READ_BDADDR
    finally:
        gw.close()
        ctl.close()


@pytest.mark.parametrize("args, message", [
    (["--anchor", "0=unix:/tmp/x"], 'anchor number "0" is not one of 1 to 20'),
    (["--anchor", "21=unix:/tmp/x"], 'anchor number "21" is not one of 1 to 20'),
    (["--anchor", "3=unix:/a", "--anchor", "3=unix:/b"], "anchor 3 is given twice"),
    (["--anchor", "1=serial:/dev/ttyS0:12345:rtscts"], "anchor 1: bad baud rate 12345: one of 9600,"),
    (["--anchor", "1=serial:DIR/missing:115200:none"], "anchor 1: can't open DIR/missing: No such file or directory"),
    (["--anchor", "1=bluetooth:hci0"], 'anchor 1: "bluetooth:hci0" is neither unix:PATH nor serial:PATH'),
    ([], "no anchors: give at least one --anchor N=DEVICE"),
])
def test_bad_settings_end_start_up_with_a_clear_error(procs, tmp_path, args, message):
    args = [a.replace("DIR", str(tmp_path)) for a in args]
    p = procs([binary("Tavik-Bridge"), "--listen", "127.0.0.1:0", *args], tmp_path)
    assert p.wait() == 1
    assert message.replace("DIR", str(tmp_path)) in p.stderr(), p.stderr()


def test_a_device_in_use_is_refused_and_the_yaml_file_gives_the_settings(procs, bridge, tmp_path):
    import fcntl
    ctl = PtyController(tmp_path / "ttyH4")
    holder = os.open(ctl.slave_name, os.O_RDWR | os.O_NOCTTY)
    fcntl.flock(holder, fcntl.LOCK_EX)
    (tmp_path / "Tavik-Bridge.yaml").write_text(f"anchors:\n  7: serial:{ctl.link}:115200:none\n")
    p = procs([binary("Tavik-Bridge"), "--listen", "127.0.0.1:0", "--cfgpath", str(tmp_path)], tmp_path)
    assert p.wait() == 1
    assert f"anchor 7: {ctl.link} is in use by another program" in p.stderr(), p.stderr()
    os.close(holder)
    b = bridge("--cfgpath", str(tmp_path))
    b.wait_for("anchor 7: controller open: serial:")
    assert ctl.attrs()[5] == termios.B115200 and not ctl.attrs()[2] & termios.CRTSCTS
    ctl.close()
