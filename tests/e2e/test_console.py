"""The operator console as an operator meets it: the gateway in a real
terminal (tmux), keys typed, the screen read back; and a gateway started
without a terminal, whose console ends quietly while the gateway goes on."""
import os
import re
import subprocess

import pytest
import yaml

from conftest import binary, free_ports, wait_port
from rig import StreamClient, gateway, gateway_env, sim, write_gateway_config  # noqa: F401 (fixtures)
from terminal import Terminal, rows
from test_security import pki  # noqa: F401 (fixture)

NODES = "".join(f"  - address: d0:00:00:00:00:0{n}\n    interval_ms: 40\n    anchors: [{n}]\n" for n in (1, 2, 3))


@pytest.fixture
def console(tmp_path):
    """Starts a gateway in a terminal of its own; returns the Terminal with
    .http, .grpc, .scan, .error and .dir."""
    started = []

    def start(lines, routers=None, ports=None, d=None, env_extra=None):
        if d is None:
            d = tmp_path / f"term{len(started) + 1}"
            d.mkdir()
            ports = write_gateway_config(d, lines, routers, ports)
        t = Terminal([binary("Tavik-Server")], d, env=gateway_env(env_extra=env_extra))
        started.append(t)
        t.http, t.grpc, t.scan, t.error = ports
        t.dir = d
        return t
    yield start
    for t in started:
        t.close()


def command(t, key, shown, count=1):
    """Types a key and Enter; waits until `shown` is on the screen `count` times."""
    t.type(key)
    t.key("Enter")
    return t.wait_text(shown, count)


def scans_from(client, addrs, more=1):
    """Waits for `more` further scan records of each address in `addrs`."""
    def counts(lines):
        return {a: sum(1 for l in lines if l.split(",")[2:3] == [a]) for a in addrs}
    start = counts(client.lines_until(lambda ls: True, timeout=1))
    client.lines_until(lambda ls: all(counts(ls)[a] >= start[a] + more for a in addrs))


def test_operator_lists_toggles_writes_and_quits(sim, gateway, console):
    s = sim("--control-port", "0", scenario="anchors: 3\nnodes:\n" + NODES)
    peer = gateway({"lineb": {"url": "127.0.0.1:3", "anchors": 4}}, name="peer")
    peer.up()
    lines = {"Line1": {"url": f"127.0.0.1:{s.port}", "anchors": 3, "scan": True}}
    routers = {"peer": {"url": f"localhost:{peer.grpc}", "description": "next door"}}
    t = console(lines, routers)
    wait_port(t.http, 30)

    screen = command(t, "h", "The following commands are available:")
    shown = [l.strip() for l in screen.split("\n")]
    for help_line in ("h: this help.", "q: exit program.", "l: Line list.", "n: Node list.", "m: Router list.",
                      "v: verbose off.", "V: verbose on.", "Y: Write Tavik-Server.yaml."):
        assert help_line in shown, screen

    screen = command(t, "l", "peer:lineb")
    assert rows(screen, "Line   Router:Name")[:2] == [
        ["1", "local:line1", f"127.0.0.1:{s.port}", "3", "true", "false"],
        ["2", "peer:lineb", "127.0.0.1:3", "4", "false", "false"]], screen

    # Node 1 falls silent first, then node 2: the list puts 1, 2, 3 in that
    # order, with the seconds since each was heard going down.
    scans = StreamClient(t.scan)
    addrs = ["d0:00:00:00:00:01", "d0:00:00:00:00:02", "d0:00:00:00:00:03"]
    scans_from(scans, addrs)
    assert s.command("silence 1") == "ok"
    scans_from(scans, addrs[1:], more=10)
    assert s.command("silence 2") == "ok"
    scans_from(scans, addrs[2:], more=10)
    command(t, "n", "Services with Data")
    listed = t.wait_for(lambda sc: len([r for r in rows(sc, "    Node")[:3] if r and r[0].isdigit()]) == 3,
                        what="three node rows")
    node_rows = rows(listed, "    Node")[:3]
    assert [r[0] for r in node_rows] == ["1", "2", "3"], listed
    assert [r[1] for r in node_rows] == addrs, listed
    before = [r[2] for r in node_rows]
    assert all(re.fullmatch(r"\d+\.\d{3}", b) for b in before), listed
    assert float(before[0]) > float(before[1]) > float(before[2]), listed
    assert all(r[3] == "true" for r in node_rows), listed

    screen = command(t, "r", "Router Name")
    assert rows(screen, "Router Name")[0] == ["1", "peer", f"localhost:{peer.grpc}"], screen
    command(t, "V", "Verbose is on!")
    command(t, "v", "Verbose is off!")

    command(t, "Y", "Configfile: Tavik-Server.yaml written!")
    written = yaml.safe_load((t.dir / "Tavik-Server.yaml").read_text())
    assert written["lines"] == {"line1": {"enabled": True, "url": f"127.0.0.1:{s.port}", "anchors": 3,
                                          "scan": True}}
    assert written["routers"] == {"peer": {"enabled": True, "url": f"localhost:{peer.grpc}",
                                           "description": "next door"}}
    assert written["server"] == {"verbose": False, "jwt": False, "httpport": t.http, "grpcport": t.grpc,
                                 "scanport": t.scan, "errorport": t.error}
    assert set(written["nodes"]) == set(addrs)
    assert oct((t.dir / "Tavik-Server.yaml").stat().st_mode & 0o777) == "0o644"
    scans.close()

    command(t, "q", "")
    assert t.status() == 0

    # The written file starts the gateway again with the same lines and routers.
    again = console(None, d=t.dir, ports=(t.http, t.grpc, t.scan, t.error))
    wait_port(again.http, 30)
    screen = command(again, "l", "peer:lineb")
    assert rows(screen, "Line   Router:Name")[:2] == [
        ["1", "local:line1", f"127.0.0.1:{s.port}", "3", "true", "false"],
        ["2", "peer:lineb", "127.0.0.1:3", "4", "false", "false"]], screen
    assert "unknown key" not in screen


def test_two_gateways_list_each_others_lines(console):
    a_ports, b_ports = free_ports(4), free_ports(4)
    a = console({"linea": {"url": "127.0.0.1:5", "anchors": 2}}, {"gwb": {"url": f"localhost:{b_ports[1]}"}},
                ports=a_ports)
    b = console({"lineb": {"url": "127.0.0.1:6", "anchors": 7, "advertise": True}},
                {"gwa": {"url": f"localhost:{a_ports[1]}"}}, ports=b_ports)
    wait_port(a.http, 30)
    wait_port(b.http, 30)
    # The lines' retries (nothing listens at their URLs) may print between the
    # rows while the other gateway answers: only numbered rows are the table.
    screen = command(a, "l", "gwb:lineb")
    assert numbered(rows(screen, "Line   Router:Name"))[:2] == [
        ["1", "local:linea", "127.0.0.1:5", "2", "false", "false"],
        ["2", "gwb:lineb", "127.0.0.1:6", "7", "false", "true"]], screen
    screen = command(b, "l", "gwa:linea")
    assert numbered(rows(screen, "Line   Router:Name"))[:2] == [
        ["1", "local:lineb", "127.0.0.1:6", "7", "false", "true"],
        ["2", "gwa:linea", "127.0.0.1:5", "2", "false", "false"]], screen


def numbered(table):
    return [r for r in table if r and r[0].isdigit()]


def test_closing_the_terminals_input_ends_the_console_not_the_gateway(sim, console):
    s = sim(scenario="anchors: 1\nnodes:\n" + NODES)
    t = console({"line1": {"url": f"127.0.0.1:{s.port}", "scan": True}})
    wait_port(t.http, 30)
    command(t, "r", "Router Name")
    t.key("C-d")
    t.type("h")
    t.key("Enter")
    # By the time many more scan records have come, a console would have answered.
    scans = StreamClient(t.scan)
    scans_from(scans, ["d0:00:00:00:00:01"], more=50)
    assert "The following commands" not in t.screen()
    assert not t.status_path.exists()
    pid = t.pid()
    assert pid and os.path.exists(f"/proc/{pid}")


@pytest.mark.parametrize("stdin", ["closed", "devnull", "pipe"])
def test_without_a_terminal_the_console_ends_quietly(sim, procs, tmp_path, stdin):
    s = sim(scenario="anchors: 1\nnodes:\n" + NODES)
    http, _, scan, _ = write_gateway_config(tmp_path, {"line1": {"url": f"127.0.0.1:{s.port}", "scan": True}})
    kw = {"stdin": subprocess.PIPE if stdin == "pipe" else subprocess.DEVNULL}
    if stdin == "closed":
        kw = {"stdin": None, "preexec_fn": lambda: os.close(0)}
    p = procs([binary("Tavik-Server")], tmp_path, env=gateway_env(), name="server", **kw)
    wait_port(http, 30)
    if stdin == "closed":
        # Opened on /dev/null at start: no socket takes the console's descriptor.
        assert os.readlink(f"/proc/{p.p.pid}/fd/0") == "/dev/null"
    if stdin == "pipe":
        p.p.stdin.write(b"r\n")
        p.p.stdin.flush()
        p.wait_for("Router Name")
        p.p.stdin.close()
    scans = StreamClient(scan)
    scans_from(scans, ["d0:00:00:00:00:01"], more=20)
    assert p.p.poll() is None
    assert p.stderr() == "", p.stderr()


def test_a_file_that_cannot_be_written_keeps_the_old_one_and_says_why(procs, tmp_path):
    cfg = tmp_path / "cfg"
    cfg.mkdir()
    http = write_gateway_config(cfg, {"line1": {"url": "127.0.0.1:1"}})[0]
    # Where "Y" writes, in the current directory, a directory is in the way.
    blocker = tmp_path / "Tavik-Server.yaml"
    blocker.mkdir()
    (blocker / "keep").write_text("kept")
    p = procs([binary("Tavik-Server"), f"--cfgpath={cfg}"], tmp_path, env=gateway_env(), stdin=subprocess.PIPE,
              name="server")
    wait_port(http, 30)
    p.p.stdin.write(b"Y\nr\n")
    p.p.stdin.flush()
    p.wait_for("Router Name")
    assert (f"Configfile: can't write {tmp_path}/Tavik-Server.yaml: rename: is a directory"
            in p.stderr()), p.stderr()
    assert "written!" not in p.stdout()
    assert (blocker / "keep").read_text() == "kept"
    assert sorted(os.listdir(tmp_path)) == sorted(["Tavik-Server.yaml", "cfg", "server.stdout", "server.stderr"])
    assert p.p.poll() is None


def test_the_written_file_keeps_https_on(console, pki, tmp_path):
    d = tmp_path / "tls"
    d.mkdir()
    (d / "cert.pem").write_bytes(pki["cert.pem"])
    (d / "key.pem").write_bytes(pki["key.pem"])
    (d / "key.pem").chmod(0o600)
    tls = {"tlscert": "cert.pem", "tlskey": "key.pem", "plainhttp": "redirect"}
    ports = write_gateway_config(d, {}, server=tls)
    t = console({}, ports=ports, d=d)
    wait_port(t.http, 30)
    command(t, "Y", "Configfile: Tavik-Server.yaml written!")
    written = yaml.safe_load((d / "Tavik-Server.yaml").read_text())["server"]
    assert {k: written.get(k) for k in tls} == tls
