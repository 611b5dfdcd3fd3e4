#!/usr/bin/python3
"""The control plane while anchors misbehave, and node commands side by side.

stuck: one simulated bridge with 3 scanning anchors. Anchor 1 is deaf (answers
no command) and is dialled over and over; anchor 2 (and further ones, --absent K)
dials an absent node over and over; the last anchor is left alone. Meanwhile one client asks, in turn, GET
/Lines, GET /metrics, GET /status and gRPC GetTaviks, --requests times each
(kept-alive HTTP connection, one gRPC channel), a round every --interval
seconds, so that they span a whole dial of the deaf anchor. The keeper is told to leave the
deaf anchor alone, so what is measured is the command, not its recovery
(--keeper: it recovers the anchor meanwhile, replies and probes made quick). Then a
terminate signal is sent while both dials are in flight; the simulator's
command trace shows whether each answering anchor got its scan switched off.
Prints per request kind p50, p99 and max; every dial's duration and answer; the
exit status and the anchors switched off.

cycles: PUT Connect, GET Handle, PUT Disconnect in a loop against a simulated
node with a GATT table, from 1 anchor, then from --anchors N (default 4) anchors of one line at once
(one client thread per anchor, each with its own node). Prints cycles/s and
the ratio.

nodes: the same cycles by node (PUT /Node/{MAC}/Connect, then the chosen anchor's
routes), --anchors N client threads each with its own node: nodes that anchor 1
alone hears, then nodes each heard best by another anchor. Prints cycles/s, the
anchors the gateway chose and the ratio.

usage: bench_control.py [--build DIR] [--requests N] [--interval S] [--seconds S] [--anchors N] [--connect-ms MS] [--only stuck|cycles|nodes] [--keeper] [--absent K]
The build directory defaults to $TAVIK_BUILD or ./build. --pin CPUS runs the
gateway under taskset.
"""
import argparse
import http.client
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "gateway"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import bench_gateway as bg  # noqa: E402 (processes, ports)

ABSENT = "c1:00:00:00:00:99"
# The keeper leaves the deaf anchor alone: the commands are measured.
QUIET = {"TAVIK_ANCHOR_TIMEOUT_LIMIT": "0", "TAVIK_ANCHOR_PROBE_MS": "0", "TAVIK_ANCHOR_SILENCE_MS": "0"}


class Rig(bg.Bench):
    def sim_scenario(self, scenario, *args):
        self.n += 1
        path = os.path.join(self.dir, f"sim{self.n}.yaml")
        with open(path, "w") as f:
            f.write(scenario)
        p = self.start([os.path.join(self.build, "apps/tavik-sim/Tavik-Sim"), "--scenario", path,
                        "--tcp-port", "0", "--udp-port", "-1", "--control-port", "0", *args], f"sim{self.n}")
        m = re.search(r"tcp port (\d+), udp port -?\d+, control port (\d+)", p.wait_for("control port "))
        p.port, p.control = int(m.group(1)), int(m.group(2))
        return p

    def server(self, port, anchors, scan, env):
        self.n += 1
        http_, grpc_, scan_, err = bg.free_ports(4)
        d = os.path.join(self.dir, f"gw{self.n}")
        os.mkdir(d)
        with open(os.path.join(d, "Tavik-Server.yaml"), "w") as f:
            f.write(f"server:\n  verbose: false\n  httpport: {http_}\n  grpcport: {grpc_}\n  scanport: {scan_}\n"
                    f"  errorport: {err}\nLines:\n  line1:\n    enabled: true\n    url: 127.0.0.1:{port}\n"
                    f"    anchors: {anchors}\n    scan: {str(scan).lower()}\n")
        p = self.start([*self.wrap, os.path.join(self.build, "apps/tavik-server/Tavik-Server")], f"gw{self.n}",
                       env={"TAVIK_CONFIG_PAUSE_MS": "0", **env}, cwd=d)
        p.http, p.grpc = http_, grpc_
        # "Config Lines" opens bring-up; this line closes it, every line set up or given up on.
        p.wait_for("\nLines brought up\n", timeout=120)
        end = time.monotonic() + 60
        while time.monotonic() < end:
            try:
                socket.create_connection(("127.0.0.1", http_), timeout=0.5).close()
                return p
            except OSError:
                time.sleep(0.05)
        sys.exit("the gateway's HTTP port did not open")


def request(port, method, path, timeout=60):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request(method, path)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, len(xs) * p // 100)]


def stuck(b, a):
    # Anchor 1 deaf, anchors 2..K+1 dialling absent nodes, the last one idle.
    absent = a.absent
    last = absent + 2
    sim = b.sim_scenario(f"anchors: {last}\n", "--flood-rate", "50")
    env = {"TAVIK_HCI_REPLY_TIMEOUT_MS": "1000", "TAVIK_ANCHOR_PROBE_MS": "500"} if a.keeper else QUIET
    gw = b.server(sim.port, last, True, env)
    gw.wait_for(f"Scanning Anchor:\tline1-{last:02d}", timeout=60)
    if bg_control(sim.control, "deaf 1 3600000") != "ok":
        sys.exit("the simulator refused the deaf knob")
    stop = threading.Event()
    dials = {n: [] for n in range(1, absent + 2)}

    def dial(n, mac):
        while not stop.is_set():
            t0 = time.monotonic()
            try:
                status, body = request(gw.http, "PUT", f"/Anchor/line1-{n}/Connect/{mac}")
            except OSError as e:
                status, body = "-", str(e).encode()
            dials[n].append((time.monotonic() - t0, status, body.decode("utf-8", "replace").strip()))
    threads = [threading.Thread(target=dial, args=(n, ABSENT), daemon=True) for n in dials]
    for t in threads:
        t.start()
    wait_count(gw, f"Dialing to specified address: {ABSENT}\n", len(dials))

    import grpc
    from hci_stubs import stubs
    pb, svc = stubs()
    ch = grpc.insecure_channel(f"127.0.0.1:{gw.grpc}")
    grpc.channel_ready_future(ch).result(timeout=20)
    stub = svc.TavikHciStub(ch)
    conn = [http.client.HTTPConnection("127.0.0.1", gw.http, timeout=60)]
    failed = {}

    def get(path):
        # A request the server dropped counts, with its time, and a new connection is made.
        try:
            conn[0].request("GET", path)
            r = conn[0].getresponse()
            r.read()
            ok = r.status == 200
        except (OSError, http.client.HTTPException):
            ok = False
            conn[0].close()
            conn[0] = http.client.HTTPConnection("127.0.0.1", gw.http, timeout=60)
        if not ok:
            failed[path] = failed.get(path, 0) + 1

    def taviks():
        rows = list(stub.GetTaviks(pb.TavikFilter(), timeout=60))
        if len(rows) != 1:
            sys.exit(f"GetTaviks: {len(rows)} lines")
    kinds = {"GET /Lines": lambda: get("/Lines"), "GET /metrics": lambda: get("/metrics"),
             "GET /status": lambda: get("/status"), "gRPC GetTaviks": taviks}
    took = {k: [] for k in kinds}
    t_start = time.monotonic()
    # Paced, so that the requests span a whole dial of the deaf anchor.
    for i in range(a.requests):
        for k, f in kinds.items():
            t0 = time.perf_counter()
            f()
            took[k].append(time.perf_counter() - t0)
        time.sleep(max(0.0, t_start + (i + 1) * a.interval - time.monotonic()))
    spent = time.monotonic() - t_start
    end = time.monotonic() + 120
    while not all(dials.values()) and time.monotonic() < end:
        time.sleep(0.05)
    conn[0].close()
    ch.close()
    print(f"stuck: {last} anchors scanning, anchor 1 deaf and dialled{' (and recovered)' if a.keeper else ''}, "
          f"{absent} anchor(s) dialling an absent node; "
          f"{a.requests} requests of each kind in {spent:.1f} s")
    for k, xs in took.items():
        print(f"  {k:16s} p50 {pct(xs, 50) * 1000:8.2f} ms  p99 {pct(xs, 99) * 1000:8.2f} ms  "
              f"max {max(xs) * 1000:8.2f} ms" + (f"; {failed[k[4:]]} failed" if failed.get(k[4:]) else ""))

    # A terminate signal while both dials are in flight.
    mark = len(sim.text())
    sent = [len(d) for d in dials.values()]
    wait_count(gw, f"Dialing to specified address: {ABSENT}\n", sum(sent) + len(dials))
    stop.set()
    t0 = time.monotonic()
    gw.p.send_signal(signal.SIGTERM)
    try:
        rc = gw.p.wait(timeout=60)
    except subprocess.TimeoutExpired:
        rc = "still running after 60 s"
    ended = time.monotonic() - t0
    for t in threads:
        t.join(timeout=60)
    for n, what in ((1, "deaf anchor"), *((n, f"absent, {n}") for n in range(2, absent + 2))):
        done = [d for d in dials[n] if d[1] != "-"]
        if done:
            print(f"  dials, {what:11s} {len(done)} answered, longest {max(d[0] for d in done):6.2f} s; "
                  f"first answer {done[0][1]} {done[0][2]}")
        else:
            print(f"  dials, {what:11s} none answered")
    after = sim.text()[mark:]
    off = [n for n in range(1, last + 1) if f"anchor {n}: hci 01 0c 20 02 00 00" in after]
    print(f"  terminate signal mid-dial: exit status {rc} after {ended:.2f} s; scan switched off on anchors "
          f"{off or 'none'} (answering: {list(range(2, last + 1))})")
    b.stop()


def wait_count(p, text, n, timeout=60):
    end = time.monotonic() + timeout
    while p.text().count(text) < n:
        if time.monotonic() > end or p.p.poll() is not None:
            sys.exit(f"fewer than {n} of {text!r} from the gateway")
        time.sleep(0.02)


def bg_control(port, text):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(text.encode() + b"\n")
        buf = b""
        while b"\n" not in buf:
            d = s.recv(4096)
            if not d:
                break
            buf += d
        return buf.split(b"\n", 1)[0].decode()


def gatt_scenario(anchors, connect_ms):
    text = f"anchors: {anchors}\ncontroller:\n  connect_ms: {connect_ms}\nnodes:\n"
    for i in range(1, anchors + 1):
        text += (f"  - address: c1:00:00:00:01:{i:02x}\n    random: true\n    interval_ms: 50\n    gatt:\n"
                 f"      - uuid: \"1800\"\n        characteristics: [{{uuid: 2a00, value: Node-{i}}}]\n")
    return text


def cycles(b, a):
    sim = b.sim_scenario(gatt_scenario(a.anchors, a.connect_ms))
    gw = b.server(sim.port, a.anchors, False, {})
    results = {}
    for width in (1, a.anchors):
        stop = threading.Event()
        counts = [0] * width
        errors = []

        def loop(i):
            n, mac = i + 1, f"c1:00:00:00:01:{i + 1:02x}"
            want = f"Node-{n}".encode().hex().encode()
            while not stop.is_set():
                s1, b1 = request(gw.http, "PUT", f"/Anchor/line1-{n}/Connect/{mac}")
                s2, b2 = request(gw.http, "GET", f"/Anchor/line1-{n}/Handle/{mac}/3")
                s3, b3 = request(gw.http, "PUT", f"/Anchor/line1-{n}/Disconnect/{mac}")
                if (s1, s2, s3) != (200, 200, 200) or b2.strip() != want:
                    errors.append((s1, b1[:80], s2, b2[:80], s3, b3[:80]))
                    time.sleep(0.05)
                    continue
                counts[i] += 1
        ts = [threading.Thread(target=loop, args=(i,), daemon=True) for i in range(width)]
        for t in ts:
            t.start()
        time.sleep(1.0)  # warm up
        c0, t0 = sum(counts), time.monotonic()
        time.sleep(a.seconds)
        c1, t1 = sum(counts), time.monotonic()
        stop.set()
        for t in ts:
            t.join(timeout=60)
        results[width] = (c1 - c0) / (t1 - t0)
        print(f"cycles: connect, read, disconnect from {width} anchor(s) at once, connect_ms {a.connect_ms}: "
              f"{results[width]:8.1f} cycles/s ({results[width] / width:.1f} per anchor); failed cycles "
              f"{len(errors)}{', first ' + repr(errors[0]) if errors else ''}")
    print(f"  {a.anchors} anchors / 1 anchor: {results[a.anchors] / results[1] if results[1] else 0:.2f}x")
    b.stop()


def node_scenario(anchors, connect_ms):
    """Nodes c1:00:00:00:02:0i heard best by anchor i (one per anchor), and as many
    c1:00:00:00:03:0i heard by anchor 1 alone."""
    text = f"anchors: {anchors}\ncontroller:\n  connect_ms: {connect_ms}\nnodes:\n"
    for i in range(1, anchors + 1):
        best = ", ".join(f"{n}: {-50 if n == i else -80}" for n in range(1, anchors + 1))
        for group, heard in ((2, f"rssi_at: {{{best}}}"), (3, "anchors: [1]")):
            text += (f"  - address: c1:00:00:00:{group:02x}:{i:02x}\n    random: true\n    interval_ms: 50\n"
                     f"    rssi_spread: 2\n    {heard}\n    gatt:\n"
                     f"      - uuid: \"1800\"\n        characteristics: [{{uuid: 2a00, value: Node-{i}}}]\n")
    return text


CONNECTED = re.compile(rb"^Anchor: (\S+) is connected to Node: ")


def node_cycles(b, a):
    """PUT /Node/{MAC}/Connect, GET Handle on the anchor it chose, PUT Disconnect, by
    --anchors N client threads, each with its own node: first nodes that anchor 1
    alone hears, then nodes each heard best by another anchor."""
    sim = b.sim_scenario(node_scenario(a.anchors, a.connect_ms))
    gw = b.server(sim.port, a.anchors, True, {})
    gw.wait_for(f"Scanning Anchor:\tline1-{a.anchors:02d}", timeout=60)
    for group in (2, 3):
        for i in range(1, a.anchors + 1):
            mac, end = f"c1:00:00:00:{group:02x}:{i:02x}", time.monotonic() + 60
            while request(gw.http, "GET", f"/Node/{mac}/Anchors")[0] != 200:
                if time.monotonic() > end:
                    sys.exit(f"{mac} was not heard")
                time.sleep(0.05)
    results = {}
    for group, what in ((3, "1 anchor"), (2, f"{a.anchors} anchors")):
        stop = threading.Event()
        counts = [0] * a.anchors
        errors = []
        used = set()

        def loop(i):
            mac = f"c1:00:00:00:{group:02x}:{i + 1:02x}"
            want = f"Node-{i + 1}".encode().hex().encode()
            while not stop.is_set():
                s1, b1 = request(gw.http, "PUT", f"/Node/{mac}/Connect")
                m = CONNECTED.match(b1)
                if s1 != 200 or not m:
                    errors.append((s1, b1[:120]))
                    time.sleep(0.05)
                    continue
                anchor = m.group(1).decode()
                used.add(anchor)
                s2, b2 = request(gw.http, "GET", f"/Anchor/{anchor}/Handle/{mac}/3")
                s3, b3 = request(gw.http, "PUT", f"/Anchor/{anchor}/Disconnect/{mac}")
                if (s2, s3) != (200, 200) or b2.strip() != want:
                    errors.append((s2, b2[:80], s3, b3[:80]))
                    time.sleep(0.05)
                    continue
                counts[i] += 1
        ts = [threading.Thread(target=loop, args=(i,), daemon=True) for i in range(a.anchors)]
        for t in ts:
            t.start()
        time.sleep(1.0)  # warm up
        c0, t0 = sum(counts), time.monotonic()
        time.sleep(a.seconds)
        c1, t1 = sum(counts), time.monotonic()
        stop.set()
        for t in ts:
            t.join(timeout=60)
        results[group] = (c1 - c0) / (t1 - t0)
        print(f"node cycles: connect by node, read, disconnect, {a.anchors} clients, nodes heard by {what}, "
              f"connect_ms {a.connect_ms}: {results[group]:8.1f} cycles/s; anchors chosen {sorted(used)}; "
              f"failed cycles {len(errors)}{', first ' + repr(errors[0]) if errors else ''}")
    print(f"  {a.anchors} anchors / 1 anchor: {results[2] / results[3] if results[3] else 0:.2f}x")
    b.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("TAVIK_BUILD", "build"))
    ap.add_argument("--requests", type=int, default=1000)
    ap.add_argument("--interval", type=float, default=0.011, help="stuck: seconds between rounds of requests")
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--anchors", type=int, default=4, help="cycles: anchors side by side")
    ap.add_argument("--connect-ms", type=int, default=20, help="the simulator's LE Create Connection delay")
    ap.add_argument("--only", choices=("stuck", "cycles", "nodes"))
    ap.add_argument("--absent", type=int, default=1, help="stuck: anchors dialling an absent node")
    ap.add_argument("--keeper", action="store_true",
                    help="stuck: the keeper recovers the deaf anchor meanwhile (command replies 1 s, probes 0.5 s)")
    ap.add_argument("--pin", metavar="CPUS", help="run the gateway on these CPUs only (taskset)")
    a = ap.parse_args()
    print(f"load before: {os.getloadavg()[0]:.2f}")
    with tempfile.TemporaryDirectory() as d:
        b = Rig(os.path.abspath(a.build), d)
        if a.pin is not None:
            b.wrap = ["taskset", "-c", a.pin]
        try:
            if a.only in (None, "stuck"):
                stuck(b, a)
            if a.only in (None, "cycles"):
                cycles(b, a)
            if a.only in (None, "nodes"):
                node_cycles(b, a)
        finally:
            b.stop()


if __name__ == "__main__":
    main()
