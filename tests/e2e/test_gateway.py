"""The gateway's main path against Tavik-Sim: lines and anchors come up, the
error and scan streams carry what the anchors send and hear, and a failing
anchor or bridge costs only itself."""
import pathlib
import re
import signal
import subprocess
import time

from conftest import free_ports, refused_port, scaled, wait_port
from rig import Gate, StreamClient, UdpGate, chars_hex, flood_seq, flood_seqs, gateway, parse, sim  # noqa: F401 (fixtures)

# Virtual nodes with every field a scan record shows.
NODES = """
nodes:
  - address: d3:9a:de:eb:21:f7
    connectable: false
    interval_ms: 40
    beacon: {uuid: e2c56db5-dffb-48d2-b060-d0f5a71096e0, major: 1, minor: 2, power: -59}
  - address: d0:00:00:00:00:03
    interval_ms: 40
    flags: true
    services16: [180f, 180a]
    tx_power: -8
    service_data: [{uuid: 180f, data: "64"}]
    scan_response:
      name: Thermo-3
"""


# --- bring-up and the error stream -------------------------------------------------------


def test_tcp_and_udp_lines_send_boot_texts_and_a_refused_bridge_costs_its_line(sim, gateway, tmp_path):
    tcp = sim("--boot-text", "hello over tcp", scenario="anchors: 2\n")
    udp = sim("--boot-text", "hello over udp", scenario="anchors: 3\n", udp=True)
    # Both bridges are held back until the error client is there: lines come up side by side.
    gate, ugate = Gate(tcp.port), UdpGate(udp.port)
    refusing = refused_port()
    refused = refusing.getsockname()[1]
    g = gateway({"line0": {"url": f"127.0.0.1:{refused}"},
                 "line1": {"url": f"127.0.0.1:{gate.port}", "anchors": 2},
                 "line2": {"url": f"127.0.0.1:{ugate.port}", "anchors": 3, "udp": True}})
    try:
        g.proc.wait_for("\nError server listen to port")
        wait_port(g.error)
        errs = StreamClient(g.error)
        g.proc.wait_for("Got incoming Error Server connection from: " + errs.local)
        gate.opened.set()
        ugate.open()
        out = g.up()
        pat = re.compile(r"^\d{13}: Anchor: ([ \d]\d) says: (.*)$")

        def says(lines):
            return sorted((m.group(1), m.group(2)) for m in map(pat.match, lines) if m)
        want = sorted([(" 1", "hello over tcp"), (" 2", "hello over tcp"),
                       (" 1", "hello over udp"), (" 2", "hello over udp"), (" 3", "hello over udp")])
        lines = errs.lines_until(lambda ls: says(ls) == want)
        # Nothing else on the error stream but the refused line's retries, each
        # line whole (a torn one would match neither).
        retry = re.compile(r"^\d{13}: Line: line0 retry \d+ in \d+ ms$")
        assert all(pat.match(l) or retry.match(l) for l in lines), lines

        # Lines connect side by side: each line's messages are whole lines, in any order.
        for line in ("Line: line0 with 1 anchors\n", "Line: line1 with 2 anchors\n", "Line: line2 with 3 anchors\n"):
            assert line in out, out
        assert f"can't initialise anchorBus: dial tcp 127.0.0.1:{refused}: connection refused\n" in out, out
        assert "line0-01:" not in out
        assert f"tcp://127.0.0.1:{gate.port} \n" in out
        assert f"udp://127.0.0.1:{ugate.port} \n" in out
        for a in ("line1-01", "line1-02", "line2-01", "line2-02", "line2-03"):
            assert f"{a}:\n" in out
        assert "Can't setup anchor" not in out
    finally:
        gate.close()
        ugate.close()
        refusing.close()


def test_bring_up_output_in_order(sim, gateway):
    s = sim(scenario="anchors: 2\n")
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 2, "scan": True}}, config_pause_ms=300)
    out = g.up()
    start = out.index("\nActive Lines\n")
    want = ("\nActive Lines\n"
            "Line: line1 with 2 anchors\n"
            f"tcp://127.0.0.1:{s.port} \n"
            "\nInitialising Lines\n"
            "line1-01:\n"
            "line1-02:\n"
            "\nConfig Lines"
            "\nScanning Anchor:\tline1-01"
            "\nScanning Anchor:\tline1-02"
            "\n")
    assert out[start:start + len(want)] == want
    assert out[:start].endswith(f"\nError server listen to port {g.error}")


# --- the scan stream ---------------------------------------------------------------------


def test_scan_clients_get_identical_lines_and_the_process_ends_on_signals(sim, gateway, procs, tmp_path):
    s = sim("--flood-rate", "400", scenario="anchors: 2\n")
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 2, "scan": True}})
    g.up()
    a = StreamClient(g.scan)
    g.proc.wait_for("Got incoming Scan Server connection from: " + a.local)
    b = StreamClient(g.scan)
    g.proc.wait_for("Got incoming Scan Server connection from: " + b.local)
    lb = b.lines_until(lambda ls: len(ls) >= 300)
    la = a.lines_until(lambda ls: lb[0] in ls and len(ls) - ls.index(lb[0]) >= 300)
    la = la[la.index(lb[0]):]
    assert la[:300] == lb[:300]
    assert len({flood_seq(parse(l)) for l in lb[:300]}) == 300  # distinct records, not one repeated

    # A client that goes away is dropped at the next line, once.
    a.close()
    dropped = f"\nScan Server connection from {a.local} closed"
    g.proc.wait_for(dropped)
    b.lines_until(lambda ls: len(ls) >= len(lb) + 200)
    assert g.proc.stdout().count(dropped) == 1

    # A second gateway on the same scan port ends with status 1.
    http2, grpc2, err2 = free_ports(3)
    second = gateway({}, ports=(http2, grpc2, g.scan, err2), name="second")
    assert second.proc.wait(timeout=20) == 1
    assert f"listen tcp :{g.scan}" in second.proc.stderr()

    g.proc.signal(signal.SIGINT)
    assert g.proc.wait(timeout=10) == 0
    assert re.search(r"\n(Scan|Error) server terminates!", g.proc.stdout())


def test_sigterm_ends_the_gateway_with_status_0(sim, gateway):
    s = sim(scenario="anchors: 1\n")
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 1, "scan": True}})
    g.up()
    g.proc.signal(signal.SIGTERM)
    assert g.proc.wait(timeout=10) == 0
    assert re.search(r"\n(Scan|Error) server terminates!", g.proc.stdout())


def test_scan_records_carry_what_the_nodes_send(sim, gateway):
    s = sim(scenario="anchors: 1\n" + NODES)
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 1, "scan": True}})
    g.up()
    c = StreamClient(g.scan)

    def have(ls):
        names = {(r.addr, r.name) for r in map(parse, ls)}
        return {("d3:9a:de:eb:21:f7", ""), ("d0:00:00:00:00:03", ""), ("d0:00:00:00:00:03", "Thermo-3")} <= names
    recs = [parse(l) for l in c.lines_until(have)]
    now = int(time.time() * 1000)
    assert all(r.anchor == "line1-01" and abs(r.time - now) < 60_000 for r in recs)
    assert all(-127 <= r.rssi <= 20 for r in recs)

    beacon = [r for r in recs if r.addr == "d3:9a:de:eb:21:f7"][0]
    assert beacon.conn == "N"
    assert beacon.mfg == "4c000215e2c56db5dffb48d2b060d0f5a71096e00001" + "0002" + "c5"
    assert (beacon.services, beacon.sdata, beacon.tx, beacon.name) == ("[]", "[]", 0, "")

    thermo = [r for r in recs if r.addr == "d0:00:00:00:00:03"]
    adv = [r for r in thermo if r.name == ""][0]
    assert adv.conn == "C" and adv.mfg == ""
    assert adv.services == "[180f 180a]"
    assert adv.sdata == "[{%s 64}]" % chars_hex("180f")
    assert adv.tx == -8
    # Overflow services repeat the service list in the character form.
    assert (adv.solicited, adv.overflow) == ("[]", "[%s %s]" % (chars_hex("180f"), chars_hex("180a")))
    # The scan response is read together with its advertisement: the name joins the same fields.
    sr = [r for r in thermo if r.name == "Thermo-3"][0]
    assert (sr.conn, sr.services, sr.sdata, sr.tx) == ("C", adv.services, adv.sdata, -8)


def test_an_advertising_anchor_is_seen_by_the_others_under_its_identifier(sim, gateway):
    s = sim(scenario="anchors: 3\n")
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 3, "scan": True, "advertise": True}})
    out = g.up()
    for n in (1, 2, 3):
        assert f"\nAdvertising Anchor:\tline1-0{n}" in out
    c = StreamClient(g.scan)
    want = {("line1-01", "line1-03"), ("line1-02", "line1-03"), ("line1-03", "line1-01")}
    lines = c.lines_until(lambda ls: want <= {(r.anchor, r.name) for r in map(parse, ls)}, timeout=15)
    recs = [parse(l) for l in lines]
    for r in recs:
        assert r.name != r.anchor  # an anchor never hears itself
    r3 = [r for r in recs if r.name == "line1-03"][0]
    assert r3.addr == "c0:de:00:00:00:03" and r3.conn == "C"


# --- failures cost their anchor or line only ---------------------------------------------


def test_a_silent_anchor_times_out_and_the_next_comes_up(sim, gateway):
    s = sim("--silent", "1", scenario="anchors: 2\n")
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 2, "scan": True}}, setup_timeout_ms=400)
    out = g.up()
    assert re.search(r"\nline1-01:-*Can't setup anchor: timeout\nline1-02:\n", out), out
    assert "\nScanning Anchor:\tline1-02" in out
    assert "Scanning Anchor:\tline1-01" not in out


def test_refused_scan_enable_is_retried_and_a_failed_parameter_keeps_the_device(sim, gateway):
    s = sim("--status", "1:0x200C:0x0C", "--status", "2:0x200B:0x12", scenario="anchors: 2\n" + NODES)
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 2, "scan": True}})
    out = g.up()
    assert ("line1-02:\nCan't setup anchor: can't update hci parameters: can't set scan param: "
            "Invalid HCI Command Parameters\n") in out
    assert "\nScanning Anchor:\tline1-01" in out and "\nScanning Anchor:\tline1-02" in out
    retry = "\nline1-01: Scan init error: Command Disallowed, retrying!"
    g.proc.wait_for(retry)
    # Anchor 2 scans with its kept device, while anchor 1 keeps retrying.
    c = StreamClient(g.scan)
    lines = c.lines_until(lambda ls: len(ls) >= 20)
    assert {parse(l).anchor for l in lines} == {"line1-02"}
    n = g.proc.stdout().count(retry)
    deadline = time.monotonic() + 5
    while g.proc.stdout().count(retry) <= n and time.monotonic() < deadline:
        time.sleep(0.05)
    assert g.proc.stdout().count(retry) > n




# --- threads -----------------------------------------------------------------------------


def test_the_gateways_own_threads_carry_their_names(sim, gateway):
    # What `top -H` and a core dump show for the gateway's long-lived threads.
    s = sim(scenario="anchors: 2\n")
    g = gateway({"line1": {"url": f"127.0.0.1:{s.port}", "anchors": 2, "scan": True}}, stdin=subprocess.PIPE)
    g.up()
    tasks = pathlib.Path(f"/proc/{g.proc.p.pid}/task")

    def names():
        out = []
        for t in tasks.iterdir():
            try:
                out.append((t / "comm").read_text().strip())
            except OSError:  # ended meanwhile
                pass
        return out

    want = {"keeper line1", "http", "scan-tcp", "scan-tcp-out", "err-tcp", "err-tcp-out", "scan-http", "mqtt",
            "console"}
    deadline = time.monotonic() + scaled(10)
    while not want <= set(names()) and time.monotonic() < deadline:
        time.sleep(0.05)
    got = names()
    assert want <= set(got), got
