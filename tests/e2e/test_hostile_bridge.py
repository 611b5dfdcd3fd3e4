"""Hostile gateways in front of Tavik-Bridge: garbage, frames for anchors that
do not exist, a gateway that stalls, a second gateway, UDP. The controllers
(scripted, on pseudo-terminals) are never held up by any of them."""
import os
import re
import socket
import time

from bridge_rig import FrameGateway, PtyController, bridge, channel, command_complete, wait_until  # noqa: F401
from conftest import EMULATOR, scaled
from rig import back_to_baseline, figures
from ryxwire import frame
from test_bridge import RESET, adv_report

RESET_DONE = command_complete(0x0C03)


def two_controllers(tmp_path, bridge, *args):
    ctls = {n: PtyController(tmp_path / f"tty{n}") for n in (1, 2)}
    b = bridge(*[a for n, c in ctls.items() for a in ("--anchor", f"{n}=serial:{c.link}")], *args)
    for n in ctls:
        b.wait_for(f"anchor {n}: controller open: serial:")
    return b, ctls


def test_garbage_and_frames_for_no_anchor_cost_only_themselves(bridge, tmp_path):
    b, ctls = two_controllers(tmp_path, bridge)
    gw = FrameGateway(b.port)
    try:
        gw.wait_text(1, "boot")
        bad_crc = bytearray(frame(channel(1), 0x15, RESET))
        bad_crc[-3] ^= 0x5A
        gw.send(bytes(range(1, 200)) + b"\x00"          # garbage up to a zero
                + bytes(bad_crc)                         # a frame with a bad CRC
                + b"\x00\x00"                            # empty frames
                + frame(channel(3), 0x15, RESET)         # anchor 3 does not exist
                + frame(channel(21), 0x15, RESET)        # nor 21, past the last channel
                + frame(channel(1), 0x02, RESET)         # a type other than HCI
                + frame(channel(1), 0x15, RESET[:3])     # a command shorter than its header
                + frame(channel(1), 0x15, bytes([0x04, 0x0E, 0x00]))  # an event, the wrong way
                + bytes([0x11] * 20000) + b"\x00"        # oversize
                + frame(channel(2), 0x15, RESET))        # and then a good one
        assert ctls[2].read_packet() == RESET
        gw.hci(1, RESET)
        assert ctls[1].read_packet() == RESET  # nothing of the bad frames reached anchor 1
        ctls[1].write(RESET_DONE)
        gw.wait_hci(1, lambda p: p == RESET_DONE)
        b.signal(__import__("signal").SIGUSR1)
        out = b.wait_for("line: ")
        assert "5 bad frames, 2 for no anchor, 1 of other types, 2 bad packets" in out, out
        assert b.p.poll() is None
    finally:
        gw.close()
        for c in ctls.values():
            c.close()


def test_a_flood_of_bad_frames_is_summed_up_and_the_bridge_keeps_its_one_thread(bridge, tmp_path):
    b, ctls = two_controllers(tmp_path, bridge)
    gw = FrameGateway(b.port)
    try:
        gw.wait_text(1, "boot")
        gw.send(frame(channel(3), 0x15, RESET) * 100)  # anchor 3 does not exist

        def counts():
            err = b.stderr()
            return (err.count("with no anchor, dropped"),
                    sum(int(n) for n in re.findall(r"gateway input: (\d+) more suppressed", err)))

        # A few shown, the rest summed up once their window is over.
        wait_until(lambda: sum(counts()) == 100, what=f"100 frames shown or summed up: {counts()}")
        assert 1 <= counts()[0] <= 20, b.stderr()[-2000:]
        names = [open(f"/proc/{b.p.pid}/task/{t}/comm").read().strip() for t in os.listdir(f"/proc/{b.p.pid}/task")]
        if EMULATOR:  # the emulator runs threads of its own, under its name
            names = [n for n in names if n != os.path.basename(EMULATOR[0])[:15]]
            assert len(names) <= 1, names
        else:
            assert len(names) == 1, names
    finally:
        gw.close()
        for c in ctls.values():
            c.close()


def test_a_stalled_gateway_costs_advertising_reports_only_and_a_new_one_replaces_it(bridge, tmp_path):
    b, ctls = two_controllers(tmp_path, bridge)
    stalled = socket.create_connection(("127.0.0.1", b.port))
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    b.wait_for("gateway connected: tcp ")
    base = figures(b.p.pid)
    # The controllers' readers never wait on the gateway: anchor 1 floods
    # reports into a gateway that reads nothing, and anchor 2 still answers.
    report = adv_report(7) * 400
    deadline = time.monotonic() + scaled(60)
    while True:
        ctls[1].write(report)
        b.signal(__import__("signal").SIGUSR1)
        if "reports dropped" in b.stdout() and not b.stdout().split("line: ")[-1].split(" reports dropped")[0].endswith(" 0"):
            break
        assert time.monotonic() < deadline, b.stdout()[-2000:]
        time.sleep(0.01)  # paces the flood; the loop ends on the drop count
    assert b.p.poll() is None

    # A new gateway replaces the stalled one and gets every anchor's boot and replies.
    gw = FrameGateway(b.port)
    try:
        b.wait_for("gateway replaced: tcp ")
        gw.wait_text(1, "boot")
        gw.wait_text(2, "boot")
        gw.hci(2, RESET)
        assert ctls[2].read_packet() == RESET
        ctls[2].write(RESET_DONE)
        gw.wait_hci(2, lambda p: p == RESET_DONE)
        ctls[1].write(adv_report(8))
        gw.wait_hci(1, lambda p: p == adv_report(8))
        # The stalled one was closed: what it had been sent ends in end-of-stream.
        stalled.settimeout(scaled(10))
        while stalled.recv(1 << 20):
            pass
        back_to_baseline(b, base, rss_slack_kb=8 * 1024)
    finally:
        stalled.close()
        gw.close()
        for c in ctls.values():
            c.close()


def test_udp_gateway_is_learnt_from_its_first_datagram(bridge, tmp_path):
    b, ctls = two_controllers(tmp_path, bridge, "--udp")
    gw = FrameGateway(b.port, udp=True)
    try:
        gw.hci(1, RESET)
        assert ctls[1].read_packet() == RESET
        gw.wait_text(1, "boot")
        gw.wait_text(2, "boot")
        ctls[1].write(RESET_DONE + adv_report(3))
        gw.wait_hci(1, lambda p: p == adv_report(3))
        assert gw.of(1) == [RESET_DONE, adv_report(3)]
        # Garbage in a datagram costs that datagram's frames only.
        gw.send(b"\x05\x01\x02\x00")
        gw.hci(2, RESET)
        assert ctls[2].read_packet() == RESET
        # A second peer takes the line over.
        gw2 = FrameGateway(b.port, udp=True)
        gw2.hci(2, RESET)
        assert ctls[2].read_packet() == RESET
        gw2.wait_text(2, "boot")
        ctls[2].write(RESET_DONE)
        gw2.wait_hci(2, lambda p: p == RESET_DONE)
        gw2.close()
    finally:
        gw.close()
        for c in ctls.values():
            c.close()
