"""Hostile clients on the scan and error ports: a client that never reads,
a connection flood past the cap under a low descriptor limit. Each costs only
itself; the healthy clients and the lines go on, and the gateway's figures
come back to their baseline."""
import re
import resource
import socket
import threading
import time

from conftest import wait_port
from rig import StreamClient, back_to_baseline, figures, flood_seqs, gateway, sim  # noqa: F401 (fixtures)
from ryxwire import cobs_encode


def stalled_client(port):
    """A client whose receive buffer is tiny and that never reads."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    return s


def local(s):
    return "127.0.0.1:%d" % s.getsockname()[1]


class Drain:
    """Keeps reading a StreamClient in the background, so that it is a
    client that keeps up whatever the test does meanwhile."""

    def __init__(self, client):
        self.c = client
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.closed = False
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        self.c.sock.settimeout(0.2)
        while not self.stop.is_set():
            try:
                d = self.c.sock.recv(1 << 16)
            except socket.timeout:
                continue
            except OSError:
                d = b""
            if not d:
                self.closed = True
                return
            with self.lock:
                self.c.buf += d

    def lines(self):
        with self.lock:
            return self.c.buf.decode("utf-8", "replace").split("\n")[:-1]

    def until(self, done, timeout=60.0, what="lines"):
        deadline = time.monotonic() + timeout
        while True:
            ls = self.lines()
            if done(ls):
                return ls
            assert not self.closed, "gateway closed a healthy client"
            assert time.monotonic() < deadline, f"no {what} within {timeout}s; {len(ls)} lines, last {[l[:80] for l in ls[-3:]]}"
            time.sleep(0.02)

    def end(self):
        self.stop.set()
        self.t.join(timeout=10)


def assert_no_loss(lines, anchors):
    seqs = flood_seqs(lines)
    assert set(seqs) == set(anchors), seqs.keys()
    for a, s in seqs.items():
        assert s == list(range(s[0], s[0] + len(s))), f"{a}: records lost or out of order"


class Relay:
    """A TCP relay between the gateway and a bridge that can slip whole ryx
    frames of its own into the stream to the gateway: texts of the anchors,
    as many as a test likes. It connects to the bridge once `opened` is set,
    and sends `first` before the bridge's own bytes."""

    def __init__(self, target_port, first=b""):
        self.target = target_port
        self.first = first
        self.lsock = socket.create_server(("127.0.0.1", 0))
        self.port = self.lsock.getsockname()[1]
        self.opened = threading.Event()
        self.ready = threading.Event()
        self.to_gw = None
        self.wlock = threading.Lock()
        self.socks = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        c, _ = self.lsock.accept()
        self.opened.wait()
        s = socket.create_connection(("127.0.0.1", self.target))
        self.socks += [c, s]
        self.to_gw = c
        c.sendall(self.first)
        self.ready.set()
        threading.Thread(target=self._pump, args=(c, s, None), daemon=True).start()
        threading.Thread(target=self._pump, args=(s, c, self.wlock), daemon=True).start()

    @staticmethod
    def _pump(a, b, lock):
        try:
            while True:
                d = a.recv(1 << 16)
                if not d:
                    break
                if lock:
                    with lock:
                        b.sendall(d)
                else:
                    b.sendall(d)
        except OSError:
            pass

    def inject(self, data):
        """Sends bytes to the gateway between the bridge's writes; whole
        frames stay whole as long as the bridge is quiet (it cuts its own
        writes at frame ends)."""
        assert self.ready.wait(30)
        with self.wlock:
            self.to_gw.sendall(data)

    def close(self):
        self.lsock.close()
        for s in self.socks:
            s.close()


def texts(anchor, count, size, tag):
    """`count` text frames of anchor `anchor`, each `size` characters of
    padding ending in its tag and number."""
    head = bytes([5 * anchor + 1, 0x7F]) + b"x" * (size - 8) + b" "
    start = crc_continue(0xFFFF, head)  # the frames differ only in their last bytes
    out = []
    for i in range(count):
        tail = f"{tag}{i:06d}".encode()
        crc = crc_continue(start, tail)
        out.append(cobs_encode(head + tail + bytes([crc & 0xFF, crc >> 8])))
    return b"".join(out)


def crc_continue(crc, data):
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


SAYS = re.compile(r"^\d{13}: Anchor: ([ \d]\d) says: (?:x+ )?(\S+)$")


def test_scan_client_that_never_reads_is_dropped_while_the_others_lose_nothing(sim, gateway):
    s = sim("--flood-rate", "400", scenario="anchors: 2\n")
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 2, "scan": True}},
                env_extra={"TAVIK_STREAM_BACKLOG_BYTES": str(256 << 10)})
    g.up()
    healthy = Drain(StreamClient(g.scan))
    g.proc.wait_for("Got incoming Scan Server connection from: " + healthy.c.local)
    healthy.until(lambda ls: len(ls) >= 200)
    # Taken once records flow: the worker that delivers them starts with the first one.
    base = figures(g.proc.p.pid)
    stalled = stalled_client(g.scan)
    g.proc.wait_for("Got incoming Scan Server connection from: " + local(stalled))
    mark = len(healthy.lines())

    # The stalled client falls behind by its backlog and is dropped; the
    # healthy one goes on receiving meanwhile.
    dropped = f"\nScan Server connection from {local(stalled)} closed"
    g.proc.wait_for(dropped, timeout=120)
    g.proc.wait_for(f"scan stream: dropped client {local(stalled)}: ", stream="stderr")
    assert "past the backlog limit of 262144 bytes" in g.proc.stderr()
    at_drop = len(healthy.lines())
    assert at_drop - mark >= 1000, "the healthy client was held up while the stalled one filled"
    lines = healthy.until(lambda ls: len(ls) >= at_drop + 2000)
    # Not a record lost or reordered for the healthy client, before, during or after.
    assert_no_loss(lines, {"line1-01", "line1-02"})
    assert g.proc.stdout().count(dropped) == 1

    # The stalled client's connection is gone from the gateway.
    stalled.settimeout(30)
    try:
        while stalled.recv(1 << 16):
            pass
    except ConnectionResetError:
        pass
    stalled.close()
    healthy.end()
    healthy.c.close()
    back_to_baseline(g.proc, base)


def test_error_client_that_never_reads_holds_up_neither_bring_up_nor_the_scan_stream(sim, gateway):
    chatty = sim("--boot-text", "booted", scenario="anchors: 2\n")
    busy = sim("--boot-text", "booted", "--flood-rate", "300", scenario="anchors: 2\n")
    # About 7 MB of anchor texts ahead of the bridge's replies: more than the
    # error queue and a stalled client's socket hold (up to 4 MB on loopback),
    # within the backlog this test allows.
    chatter = texts(1, 500, 7000, "p") + texts(2, 500, 7000, "q")
    relay = Relay(chatty.port, first=chatter)
    relay2 = Relay(busy.port)  # holds the second line's boot texts back until the clients are in
    g = gateway({"line1": {"url": f"127.0.0.1:{relay.port}", "anchors": 2},
                 "line2": {"url": f"127.0.0.1:{relay2.port}", "anchors": 2, "scan": True}},
                setup_timeout_ms=60000, env_extra={"TAVIK_STREAM_BACKLOG_BYTES": str(64 << 20)})
    try:
        g.proc.wait_for("\nError server listen to port")
        wait_port(g.error)
        stalled = stalled_client(g.error)
        g.proc.wait_for("Got incoming Error Server connection from: " + local(stalled))
        reader = Drain(StreamClient(g.error))
        g.proc.wait_for("Got incoming Error Server connection from: " + reader.c.local)
        relay.opened.set()
        relay2.opened.set()

        out = g.up(timeout=120)
        assert "Can't setup anchor" not in out, out
        for a in ("line1-01", "line1-02", "line2-01", "line2-02"):
            assert f"{a}:\n" in out, out

        want = 1000 + 4  # the chatter and the boot texts of both lines
        lines = reader.until(lambda ls: len(ls) >= want, what="error lines")
        assert len(lines) == want and all(map(SAYS.match, lines)), [l[:80] for l in lines[-3:]]
        for n, tag in ((" 1", "p"), (" 2", "q")):
            said = [m.group(2) for m in map(SAYS.match, lines) if m.group(1) == n and m.group(2)[0] == tag]
            assert said == [f"{tag}{i:06d}" for i in range(500)], n

        scan = StreamClient(g.scan)
        got = scan.lines_until(lambda ls: len(ls) >= 600, timeout=60)
        assert_no_loss(got, {"line2-01", "line2-02"})

        # The stalled client was only behind: once it reads, it gets the same
        # lines, whole and in the same order.
        assert "Error Server connection from " + local(stalled) not in g.proc.stdout()
        st = StreamClient.__new__(StreamClient)
        st.sock, st.buf = stalled, b""
        st.lines_until(lambda ls: len(ls) >= want, timeout=120)
        assert st.buf == reader.c.buf
        reader.end()
    finally:
        relay.close()
        relay2.close()


def flood_line_gateway(sim, gateway, **kw):
    """A gateway on 256 descriptors with a flooding line and a quiet line
    behind a relay, through which a test can make error lines; with a
    healthy scan client that keeps reading."""
    s = sim("--flood-rate", "500", scenario="anchors: 2\n")
    quiet = sim(scenario="anchors: 1\n")
    relay = Relay(quiet.port)
    relay.opened.set()
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 2, "scan": True},
                 "line2": {"url": f"127.0.0.1:{relay.port}", "anchors": 1}}, nofile=256, **kw)
    g.up()
    healthy = Drain(StreamClient(g.scan))
    g.proc.wait_for("Got incoming Scan Server connection from: " + healthy.c.local)
    healthy.until(lambda ls: len(ls) >= 200)
    return g, relay, healthy


def connect_many(ports, n):
    # The test itself holds every connection of the flood.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    socks, reset = [], 0
    for p in ports:
        for _ in range(n):
            try:
                socks.append(socket.create_connection(("127.0.0.1", p), timeout=30))
            except ConnectionResetError:
                reset += 1  # closed by the gateway before the connect returned
    return socks, reset


def classify(socks):
    """Counts of connections the gateway ended, that got data, and that are quiet."""
    ended = data = quiet = 0
    for c in socks:
        c.setblocking(False)
        try:
            if c.recv(1, socket.MSG_PEEK) == b"":
                ended += 1
            else:
                data += 1
        except BlockingIOError:
            quiet += 1
        except ConnectionResetError:
            ended += 1
    return ended, data, quiet


class Nudge:
    """Makes an error line through the relay every 0.2 s while it lives: the
    error stream notices its closed clients only when a line goes out (scan
    clients are dropped at the next record, which the flood supplies)."""

    def __init__(self, relay):
        self.done = threading.Event()
        self.t = threading.Thread(target=self._run, args=(relay,), daemon=True)
        self.t.start()

    def _run(self, relay):
        while not self.done.wait(0.2):
            relay.inject(texts(1, 1, 20, "t"))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.t.join(timeout=10)


def test_connection_flood_past_the_cap_is_closed_at_once_and_counted(sim, gateway):
    g, relay, healthy = flood_line_gateway(sim, gateway)
    try:
        base = figures(g.proc.p.pid)
        mark = len(healthy.lines())
        # 256 descriptors: each stream port takes a quarter.
        flood, reset = connect_many((g.scan, g.error), 400)
        for kind in ("scan", "error"):
            g.proc.wait_for(f"{kind} stream: 64 clients connected, the limit; closing new connections",
                            stream="stderr", timeout=60)
        # Connections past the cap are closed at once; the others are served.
        refused = 2 * 400 - 63 - 64
        deadline = time.monotonic() + 60
        while reset + classify(flood)[0] < refused and time.monotonic() < deadline:
            time.sleep(0.1)
        assert reset + classify(flood)[0] == refused
        assert g.proc.stdout().count("Got incoming Error Server connection from") == 64
        # The healthy client kept receiving everything meanwhile.
        lines = healthy.until(lambda ls: len(ls) >= mark + 1000)
        assert_no_loss(lines, {"line1-01", "line1-02"})

        for c in flood:
            c.close()
        # Each burst of refusals is logged as it begins, and with its count once
        # it is over (a busy machine may cut the flood into more than one burst).
        def closed(log, kind):
            return [int(n) for n in re.findall(f"{kind} stream: closed ([0-9]+) connections past the limit of 64 ", log)]
        deadline = time.monotonic() + 30
        while sum(closed(g.proc.stderr(), "scan")) + sum(closed(g.proc.stderr(), "error")) < refused:
            assert time.monotonic() < deadline, g.proc.stderr()
            time.sleep(0.05)
        log = g.proc.stderr()
        for kind, n in (("scan", 400 - 63), ("error", 400 - 64)):
            assert sum(closed(log, kind)) == n, log
            assert log.count(f"{kind} stream: 64 clients connected, the limit") == len(closed(log, kind)), log
        with Nudge(relay):
            back_to_baseline(g.proc, base, timeout=60)
        later = len(healthy.lines())
        assert_no_loss(healthy.until(lambda ls: len(ls) >= later + 500), {"line1-01", "line1-02"})
        healthy.end()
    finally:
        relay.close()


def test_accept_survives_running_out_of_descriptors(sim, gateway):
    # A cap above what 256 descriptors allow: accepts fail for want of them.
    g, relay, healthy = flood_line_gateway(sim, gateway, env_extra={"TAVIK_STREAM_MAX_CLIENTS": "1000"})
    try:
        base = figures(g.proc.p.pid)
        mark = len(healthy.lines())
        flood, _ = connect_many((g.scan, g.error), 300)
        g.proc.wait_for("stream: accept tcp: Too many open files; retrying", stream="stderr", timeout=60)
        lines = healthy.until(lambda ls: len(ls) >= mark + 1000)
        assert_no_loss(lines, {"line1-01", "line1-02"})
        assert g.proc.p.poll() is None

        for c in flood:
            c.close()
        with Nudge(relay):
            back_to_baseline(g.proc, base, timeout=60)
            # New clients are taken on both ports; each burst of failed accepts
            # was logged once as it began and once as it ended.
            fresh = [StreamClient(g.scan), StreamClient(g.error)]
            for kind, c in zip(("Scan", "Error"), fresh):
                g.proc.wait_for(f"Got incoming {kind} Server connection from: {c.local}", timeout=30)
            log = g.proc.stderr()
            for kind in ("scan", "error"):
                began = log.count(f"{kind} stream: accept tcp: Too many open files; retrying")
                ended = len(re.findall(f"{kind} stream: accepting again after [0-9]+ failed accepts", log))
                assert began == ended, log
            for c in fresh:
                c.close()
            back_to_baseline(g.proc, base, timeout=60)
        later = len(healthy.lines())
        assert_no_loss(healthy.until(lambda ls: len(ls) >= later + 500), {"line1-01", "line1-02"})
        healthy.end()
    finally:
        relay.close()
