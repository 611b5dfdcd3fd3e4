"""Bad bridges beside a healthy line: one that accepts and never answers, one
that sends only random bytes, and one that refuses. Each may hold up only its
own line; the healthy line scans at full rate from the start."""
import os
import socket
import threading
import time

import pytest

from conftest import refused_port
from rig import StreamClient, figures, flood_seqs, gateway, parse, sim  # noqa: F401 (fixtures)

FLOOD_RATE = 200  # reports per second per anchor of the healthy line


class BadBridge:
    """A TCP bridge that reads and discards what the gateway sends and, when
    `garbage`, answers with random bytes until closed."""

    def __init__(self, garbage=False, rate=512 * 1024):
        self.lsock = socket.create_server(("127.0.0.1", 0))
        self.port = self.lsock.getsockname()[1]
        self.garbage, self.rate = garbage, rate
        self.closed = threading.Event()
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed.is_set():
            try:
                c, _ = self.lsock.accept()
            except OSError:
                return
            self.conns.append(c)
            threading.Thread(target=self._drain, args=(c,), daemon=True).start()
            if self.garbage:
                threading.Thread(target=self._spray, args=(c,), daemon=True).start()

    def _drain(self, c):
        try:
            while c.recv(1 << 16):
                pass
        except OSError:
            pass

    def _spray(self, c):
        chunk = 16 * 1024
        try:
            while not self.closed.is_set():
                c.sendall(os.urandom(chunk))
                time.sleep(chunk / self.rate)  # paces the generator, waits on nothing
        except OSError:
            pass

    def close(self):
        self.closed.set()
        self.lsock.close()
        for c in self.conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()


def test_bad_bridges_hold_up_only_their_own_lines(sim, gateway):
    healthy = sim("--flood-rate", str(FLOOD_RATE), scenario="anchors: 2\n")
    silent, garbage = BadBridge(), BadBridge(garbage=True)
    refusing = refused_port()
    setup_ms = 20_000  # the engines wait 8 x 15 s for a reply: the set-up deadline comes first
    g = gateway({"silent": {"url": f"127.0.0.1:{silent.port}", "anchors": 3, "scan": True},
                 "garbage": {"url": f"127.0.0.1:{garbage.port}", "anchors": 3, "scan": True},
                 "dead": {"url": f"127.0.0.1:{refusing.getsockname()[1]}", "anchors": 2, "scan": True},
                 "healthy": {"url": f"127.0.0.1:{healthy.port}", "anchors": 2, "scan": True}},
                setup_timeout_ms=setup_ms)
    try:
        g.proc.wait_for(f"\nScan server listen to port {g.scan}")
        c = None
        deadline = time.monotonic() + 10
        while c is None:
            try:
                c = StreamClient(g.scan)
            except OSError:
                assert time.monotonic() < deadline, "scan port did not open"
                time.sleep(0.02)
        # The healthy line scans while the bad ones are still in their set-up.
        lines = c.lines_until(lambda ls: len(flood_seqs(ls)) == 2 and min(map(len, flood_seqs(ls).values())) >= 100,
                              timeout=setup_ms / 1000 / 2)
        out = g.proc.stdout()
        assert "Can't setup anchor: timeout" not in out, out
        assert "\nScanning Anchor:\thealthy-01" in out and "\nScanning Anchor:\thealthy-02" in out

        out = g.up(timeout=setup_ms / 1000 + 60)
        for line in ("silent", "garbage"):
            for n in (1, 2, 3):
                assert f"{line}-0{n}:" in out, out
        assert out.count("Can't setup anchor: timeout\n") == 6, out
        assert "can't initialise anchorBus: dial tcp" in out
        assert "dead-01:" not in out

        # No loss on the healthy line, whose bridge sends at a fixed rate, while
        # the garbage goes on; the bad input's diagnostics stay small.
        size0 = len(g.proc.stdout().encode())
        t0, t0_ms = time.monotonic(), int(time.time() * 1000)

        def fresh(ls):
            return flood_seqs(l for l in ls if parse(l).time >= t0_ms)
        lines = c.lines_until(lambda ls: min(map(len, fresh(ls).values()), default=0) >= 3 * FLOOD_RATE, timeout=60)
        took = time.monotonic() - t0
        for anchor, seqs in flood_seqs(lines).items():
            assert seqs == list(range(seqs[0], seqs[0] + len(seqs))), anchor
        grown = len(g.proc.stdout().encode()) - size0
        assert grown < 64 * 1024 * took, f"standard output grew {grown} bytes in {took:.1f}s"

        base = figures(g.proc.p.pid)
        silent.close()
        garbage.close()
        g.proc.wait_for("client connection closed!", stream="stderr")
        mark = len(lines)
        c.lines_until(lambda ls: min(map(len, flood_seqs(ls[mark:]).values()), default=0) >= FLOOD_RATE, timeout=30)
        now = figures(g.proc.p.pid)
        assert g.proc.p.poll() is None
        assert now.threads <= base.threads and now.fds <= base.fds, (base, now)
        assert now.rss_kb <= base.rss_kb + 16 * 1024, (base, now)
    finally:
        silent.close()
        garbage.close()
        refusing.close()
