"""The router service against a Python client with stubs generated from the
proto file, and the gateway's own links to routers: an unreachable, a late and
a hostile router cost only their own rows in the console's line list."""
import collections
import pathlib
import socket
import subprocess
import threading
import time
from concurrent import futures

import grpc
import pytest
import requests

from conftest import free_ports, refused_port, scaled
from hci_stubs import stubs
from rig import StreamClient, back_to_baseline, figures, gateway, sim  # noqa: F401 (fixtures)

LINES = {
    "Line1": {"url": "127.0.0.1:1", "anchors": 3, "scan": True, "description": "hall"},
    "line2": {"url": "127.0.0.1:2", "anchors": 20, "advertise": True},
}
WANT = sorted([("line1", "", "127.0.0.1:1", 3, True, True, False), ("line2", "", "127.0.0.1:2", 20, True, False, True)])


# One line of 1 MiB, and callers that announce a fixed window (no BDP probe)
# and never read: the line cannot leave the gateway, the write waits. Each
# such caller has a connection of its own, not one shared by the process.
BIG = {"big": {"url": "h" * (1 << 20), "anchors": 1}}
NO_READ = [("grpc.http2.bdp_probe", 0), ("grpc.use_local_subchannel_pool", 1)]
TOO_MANY = "too many calls from this caller: at most 4 at once"


def until(cond, what, timeout=20.0):
    deadline = time.monotonic() + scaled(timeout)
    while not cond():
        if time.monotonic() > deadline:
            pytest.fail(f"no {what} within {scaled(timeout)}s")
        time.sleep(0.05)


def executor_threads(pid):
    """Idle workers the runtime's executor adds when its closures queue up (a
    slow machine, a sanitizer) and keeps, up to twice the cores: no caller's."""
    n = 0
    for t in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            n += (t / "comm").read_text().strip() == "default-executo"
        except FileNotFoundError:
            pass  # a thread that ended while we looked
    return n


def caller_threads(pid):
    return figures(pid).threads - executor_threads(pid)


def unread_calls(port, n):
    """A caller (one connection) that opens `n` GetTaviks streams and reads none."""
    pb, svc = stubs()
    ch = grpc.insecure_channel(f"127.0.0.1:{port}", options=NO_READ)
    stub = svc.TavikHciStub(ch)
    return ch, [stub.GetTaviks(pb.TavikFilter(), timeout=scaled(120)) for _ in range(n)]


def big_lines(port):
    """The answer a healthy caller gets, on a connection of its own."""
    pb, svc = stubs()
    with channel(port) as ch:
        return [row[0] for row in taviks(svc.TavikHciStub(ch), pb.TavikFilter())]


def channel(port):
    ch = grpc.insecure_channel(f"127.0.0.1:{port}")
    grpc.channel_ready_future(ch).result(timeout=20)
    return ch


def taviks(stub, flt):
    call = stub.GetTaviks(flt, timeout=20)
    rows = sorted((t.name, t.description, t.url, t.anchors, t.enabled, t.scan, t.advertise) for t in call)
    assert call.code() == grpc.StatusCode.OK
    return rows


def test_get_taviks_sends_every_line_whatever_the_filter(gateway):
    pb, svc = stubs()
    g = gateway(LINES)
    g.up()
    assert f"Start grpc server on port {g.grpc}\n" in g.proc.stdout()
    with channel(g.grpc) as ch:
        stub = svc.TavikHciStub(ch)
        for flt in (pb.TavikFilter(), pb.TavikFilter(enabled=True),
                    pb.TavikFilter(name="nothing", description="x", url="y", anchors=99, enabled=False)):
            assert taviks(stub, flt) == WANT, flt


def test_a_line_put_over_rest_is_listed(gateway):
    pb, svc = stubs()
    g = gateway(LINES)
    g.up()
    body = {"Name": "x", "description": "dock", "url": "127.0.0.1:3", "anchors": 2, "enabled": False, "scan": True,
            "advertise": False, "udp": False}
    r = requests.put(f"http://127.0.0.1:{g.http}/Line/Line3", json=body, timeout=30)
    assert r.status_code == 201, r.text
    with channel(g.grpc) as ch:
        assert taviks(svc.TavikHciStub(ch), pb.TavikFilter()) == sorted(
            WANT + [("line3", "", "127.0.0.1:3", 2, False, True, False)])


def test_an_empty_line_table_ends_the_stream_at_once(gateway):
    pb, svc = stubs()
    g = gateway({})
    g.up()
    with channel(g.grpc) as ch:
        assert taviks(svc.TavikHciStub(ch), pb.TavikFilter(enabled=True)) == []


def test_every_other_rpc_is_unimplemented_with_its_message(gateway):
    pb, svc = stubs()
    g = gateway({})
    g.up()
    with channel(g.grpc) as ch:
        stub = svc.TavikHciStub(ch)
        calls = {
            "GetScan": lambda: list(stub.GetScan(pb.ScanFilter(mdFilter="4c00"), timeout=20)),
            **{m: (lambda m=m: getattr(stub, m)(pb.AnchorID(line="line1", anchor=1), timeout=20))
               for m in ("CmdStartAdv", "CmdStopAdv", "CmdStartScan", "CmdStopScan", "CmdGetState")},
        }
        for method, call in calls.items():
            with pytest.raises(grpc.RpcError) as e:
                call()
            assert e.value.code() == grpc.StatusCode.UNIMPLEMENTED, method
            assert e.value.details() == f"method {method} not implemented"
        # The service is still there after all of them.
        assert taviks(stub, pb.TavikFilter()) == []


def test_a_taken_port_ends_the_gateway_with_the_reason(gateway):
    http, grpc_port, scan, err = free_ports(4)
    holder = socket.create_server(("127.0.0.1", grpc_port))
    try:
        g = gateway({}, ports=(http, grpc_port, scan, err))
        assert g.proc.wait(timeout=20) == 1
        assert (f"failed to listen: listen tcp 127.0.0.1:{grpc_port}: bind: address already in use"
                in g.proc.stderr()), g.proc.stderr()
    finally:
        holder.close()


class LateRouter:
    """A router that sends one line, with a name meant to steer a terminal,
    and then nothing until the caller gives up."""

    def __init__(self):
        pb, svc = stubs()
        self.gave_up = threading.Event()
        router = self

        class Service(svc.TavikHciServicer):
            def GetTaviks(self, request, context):
                ended = threading.Event()
                context.add_callback(ended.set)
                yield pb.Tavik(name="far\x1b[2J", url="h:1", anchors=2, scan=True)
                ended.wait(60)
                router.gave_up.set()

        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        svc.add_TavikHciServicer_to_server(Service(), self.server)
        self.port = self.server.add_insecure_port("127.0.0.1:0")
        self.server.start()

    def close(self):
        self.server.stop(None)


def test_a_down_or_late_router_costs_only_its_rows(sim, gateway):
    nodes = "nodes:\n  - address: d0:00:00:00:00:01\n    interval_ms: 40\n"
    s = sim(scenario="anchors: 1\n" + nodes)
    other = gateway({"lineb": {"url": "127.0.0.1:3", "anchors": 4}}, name="other")
    late = LateRouter()
    down = refused_port()
    try:
        g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "scan": True}},
                    routers={"down": {"url": f"127.0.0.1:{down.getsockname()[1]}"},
                             "late": {"url": f"127.0.0.1:{late.port}"},
                             "other": {"url": f"localhost:{other.grpc}"},
                             "off": {"url": "127.0.0.1:4", "enabled": False}},
                    env_extra={"TAVIK_ROUTER_TIMEOUT_MS": "2000"}, stdin=subprocess.PIPE)
        other.up()
        out = g.up()
        assert "\nInitializing Routers\n" in out
        for name, url in (("down", f"127.0.0.1:{down.getsockname()[1]}"), ("late", f"127.0.0.1:{late.port}"),
                          ("other", f"localhost:{other.grpc}")):
            assert f"Router: {name} with URL: {url}\n" in out
        assert "Router: off" not in out
        scans = StreamClient(g.scan)
        scans.lines_until(lambda ls: len(ls) >= 5)

        g.proc.p.stdin.write(b"l\n")
        g.proc.p.stdin.flush()
        out = g.proc.wait_for("   3    other:lineb", timeout=30)
        rows = out[out.index("Line   Router:Name"):].split("\n")
        assert rows[2].startswith("   1    local:line1 "), rows
        # Escaped, not sent to the terminal; the row came before the deadline struck.
        assert rows[3].split() == ["2", "late:far\\x1b[2J", "h:1", "2", "true", "false"], rows
        assert rows[4].split() == ["3", "other:lineb", "127.0.0.1:3", "4", "false", "false"], rows
        err = g.proc.stderr()
        assert "client.ListFeatures failed: rpc error: code = Unavailable desc = " in err, err
        assert "client.GetLines failed: rpc error: code = DeadlineExceeded desc = " in err, err
        assert late.gave_up.wait(20)

        # The gateway goes on: scans flow, and the console answers.
        seen = len(scans.lines_until(lambda ls: True, timeout=1))
        scans.lines_until(lambda ls: len(ls) >= seen + 20)
        g.proc.p.stdin.write(b"r\n")
        g.proc.p.stdin.flush()
        g.proc.wait_for("   3   other               \t\tlocalhost:")
        assert g.proc.p.poll() is None
    finally:
        late.close()
        down.close()


def test_hostile_callers_cost_only_themselves(gateway):
    pb, svc = stubs()
    g = gateway({"line1": {"url": "127.0.0.1:1"}})
    g.up()
    with channel(g.grpc) as ch:
        assert len(taviks(svc.TavikHciStub(ch), pb.TavikFilter())) == 1
    base = figures(g.proc.p.pid)

    # Bytes that are no HTTP/2, a preface and then silence, half a frame.
    socks = []
    for data in (b"GET / HTTP/1.1\r\n\r\n" + bytes(range(256)) * 8, b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
                 b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x10\x00\x04"):
        c = socket.create_connection(("127.0.0.1", g.grpc), timeout=20)
        c.sendall(data)
        socks.append(c)
    # Many callers at once, each on a connection of its own, some of which go
    # away mid-stream.
    def caller(i):
        with grpc.insecure_channel(f"127.0.0.1:{g.grpc}", options=[("grpc.use_local_subchannel_pool", 1)]) as ch:
            stub = svc.TavikHciStub(ch)
            for k in range(10):
                call = stub.GetTaviks(pb.TavikFilter(), timeout=20)
                if (i + k) % 3 == 0:
                    call.cancel()
                else:
                    assert [t.name for t in call] == ["line1"]
            with pytest.raises(grpc.RpcError):
                stub.CmdGetState(pb.AnchorID(line="x" * 100000, anchor=-1), timeout=20)
    with futures.ThreadPoolExecutor(max_workers=16) as pool:
        for f in [pool.submit(caller, i) for i in range(32)]:
            f.result()
    # A request over the size limit is refused, the service stays.
    with channel(g.grpc) as ch:
        with pytest.raises(grpc.RpcError) as e:
            svc.TavikHciStub(ch).CmdGetState(pb.AnchorID(line="x" * (1 << 20)), timeout=20)
        assert e.value.code() == grpc.StatusCode.RESOURCE_EXHAUSTED
        assert len(taviks(svc.TavikHciStub(ch), pb.TavikFilter())) == 1
    for c in socks:
        c.close()
    back_to_baseline(g.proc, base)


def test_a_caller_that_never_reads_holds_only_its_own_share(gateway):
    # Writes wait as long as the test lasts: only the cap keeps the others served.
    g = gateway(BIG, env_extra={"TAVIK_GRPC_MAX_CALLS_PER_CALLER": "4", "TAVIK_GRPC_WRITE_TIMEOUT_MS": "600000"})
    g.up()
    assert big_lines(g.grpc) == ["big"]
    base = figures(g.proc.p.pid)

    ch, calls = unread_calls(g.grpc, 40)
    try:
        # Past its share a caller is refused at once, with the reason.
        until(lambda: sum(c.done() for c in calls) >= 36, "refusals")
        refused = [c for c in calls if c.done()]
        assert len(refused) == 36
        assert {(c.code(), c.details()) for c in refused} == {(grpc.StatusCode.RESOURCE_EXHAUSTED, TOO_MANY)}
        # Other callers are served while its four streams wait.
        with futures.ThreadPoolExecutor(max_workers=4) as pool:
            assert [f.result() for f in [pool.submit(big_lines, g.grpc) for _ in range(8)]] == [["big"]] * 8
        assert sum(not c.done() for c in calls) == 4
        assert "grpc: GetTaviks from ipv4:127.0.0.1:" in g.proc.stderr()
        assert f"refused: {TOO_MANY}" in g.proc.stderr()
    finally:
        ch.close()
    # Its streams end with its connection.
    back_to_baseline(g.proc, base)
    assert big_lines(g.grpc) == ["big"]


def test_a_write_the_caller_never_takes_ends_its_call(gateway):
    timeout_ms = int(scaled(1000))
    gone = f"the caller took no message for {timeout_ms} ms"
    g = gateway(BIG, env_extra={"TAVIK_GRPC_MAX_CALLS_PER_CALLER": "4", "TAVIK_GRPC_WRITE_TIMEOUT_MS": str(timeout_ms)})
    g.up()
    assert big_lines(g.grpc) == ["big"]
    base = figures(g.proc.p.pid)
    pid, workers = g.proc.p.pid, executor_threads(g.proc.p.pid)

    # Ten connections, four streams each: more than the gateway's 32 threads.
    hostile = [unread_calls(g.grpc, 4) for _ in range(10)]
    try:
        until(lambda: caller_threads(pid) >= base.threads - workers + 20, "threads taken by the flood")
        # They come back while the callers keep their connections open.
        until(lambda: caller_threads(pid) <= base.threads - workers, "threads back at the baseline")
        assert big_lines(g.grpc) == ["big"]
        ends = collections.Counter()
        for c in (c for _, calls in hostile for c in calls):
            with pytest.raises(grpc.RpcError) as e:
                list(c)
            ends[(e.value.code(), e.value.details())] += 1
        # Most waited for the deadline; any the full pool turned away were told so.
        assert ends[(grpc.StatusCode.DEADLINE_EXCEEDED, gone)] >= 20, ends
        assert set(ends) <= {(grpc.StatusCode.DEADLINE_EXCEEDED, gone),
                             (grpc.StatusCode.RESOURCE_EXHAUSTED, "Server Threadpool Exhausted")}, ends
    finally:
        for ch, _ in hostile:
            ch.close()
    assert "grpc: GetTaviks from ipv4:127.0.0.1:" in g.proc.stderr()
    assert f"ended: {gone}" in g.proc.stderr()
    # The messages they held are given back too.
    back_to_baseline(g.proc, base._replace(threads=base.threads + executor_threads(pid) - workers))


def test_a_slow_reader_that_takes_each_message_in_time_is_served_whole(gateway):
    pb, svc = stubs()
    # Each message fills the window of a caller without the BDP probe, so
    # every write waits for the read before it; the call as a whole lasts
    # several times the write deadline.
    lines = {f"l{i:02}": {"url": "h" * (64 << 10), "anchors": 1} for i in range(30)}
    g = gateway(lines, env_extra={"TAVIK_GRPC_WRITE_TIMEOUT_MS": str(int(scaled(1000)))})
    g.up()
    with grpc.insecure_channel(f"127.0.0.1:{g.grpc}", options=NO_READ) as ch:
        call = svc.TavikHciStub(ch).GetTaviks(pb.TavikFilter(), timeout=scaled(60))
        names = []
        start = time.monotonic()
        for t in call:
            names.append(t.name)
            time.sleep(0.1)  # the reader's pace, not a wait for a result
        assert call.code() == grpc.StatusCode.OK
        assert time.monotonic() - start > scaled(2)
    assert sorted(names) == sorted(lines)
