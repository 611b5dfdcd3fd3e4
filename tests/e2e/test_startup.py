"""Start-up of Tavik-Server: options, configuration file, HTTP server."""
import http.client
import json
import os
import pathlib
import re
import signal
import socket

import pytest

from conftest import binary, free_port, free_ports, refused_port, scaled, wait_port
from rig import gateway  # noqa: F401 (fixture)

BANNER = re.compile(r"^Tavik-Server, V1\.0 \(\d\d\.\d\d\.\d{4}\)\n\n")


def write_config(directory, text):
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "Tavik-Server.yaml").write_text(text)


def ports_config(http_port, extra=""):
    """A configuration whose stream and gRPC ports are free, so parallel runs do not meet."""
    grpc, scan, err = free_ports(3)
    return (f"server:\n  httpport: {http_port}\n  grpcport: {grpc}\n  scanport: {scan}\n"
            f"  errorport: {err}\n{extra}")


def start(procs, tmp_path, *args, cwd=None):
    return procs([binary("Tavik-Server"), *args], cwd=cwd or tmp_path, name="server")


def run_to_end(procs, tmp_path, *args, cwd=None):
    p = start(procs, tmp_path, *args, cwd=cwd)
    rc = p.wait(timeout=20)
    return rc, p.stdout(), p.stderr()


def get(port, path, headers=None, method="GET"):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request(method, path, headers=headers or {})
    r = c.getresponse()
    body = r.read()
    c.close()
    return r, body


def serving(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def test_no_config_file(procs, tmp_path):
    empty = tmp_path / "etc"
    empty.mkdir()
    rc, out, err = run_to_end(procs, tmp_path, f"--cfgpath={empty}")
    assert rc == 1
    assert BANNER.match(out)
    assert BANNER.sub("", out) == "no config file found\n"
    # The process log names both directories searched, in order.
    assert re.fullmatch(r'\d{4}/\d\d/\d\d \d\d:\d\d:\d\d looked for Tavik-Server\.yaml in "(.*)", then "(.*)"\n',
                        err).groups() == (str(empty), os.path.realpath(tmp_path)), err


def test_unknown_key_is_named_and_start_up_goes_on(procs, tmp_path):
    port = free_port()
    # A key that is not UTF-8 is named with escapes.
    text = ports_config(port, "  htpport: 1\nLines:\n  line1: {enabeld: true, KEY: 1}\n")
    (tmp_path / "Tavik-Server.yaml").write_bytes(text.encode().replace(b"KEY", b'k\xf2"y'))
    p = start(procs, tmp_path)
    wait_port(port)
    warnings = re.findall(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$", p.stderr(), re.M)
    assert warnings == ['./Tavik-Server.yaml: unknown key "enabeld" in line "line1", ignored',
                        './Tavik-Server.yaml: unknown key "k\\xf2\\"y" in line "line1", ignored',
                        './Tavik-Server.yaml: unknown key "htpport" in server, ignored'], p.stderr()


def test_serves_http_with_verbose_default(procs, tmp_path):
    port = free_port()
    # The enabled line dials a loopback port that refuses, never the default
    # localhost:3001, where anything else on the machine may listen.
    write_config(tmp_path, ports_config(
        port, f"Lines:\n  Line1:\n    enabled: true\n    url: 127.0.0.1:{refused_port()}\n  Line2: {{}}\n"))
    p = start(procs, tmp_path)
    wait_port(port)
    out = p.stdout()
    assert BANNER.match(out)
    assert "Verbose is on\n" in out
    r, body = get(port, "/lines")
    assert r.status == 404
    assert json.loads(body) == {"message": "Not Found"}
    assert r.getheader("Content-Type").startswith("application/json")


@pytest.mark.parametrize("args, file_value, want_verbose", [
    ([], None, True),
    (["--server.verbose=false"], None, False),
    ([], "false", False),
    (["--server.verbose"], "false", True),
    (["--server.verbose=true"], "false", True),
    (["--server.verbose=false"], "true", False),
])
def test_verbose_precedence(procs, tmp_path, args, file_value, want_verbose):
    port = free_port()
    extra = f"  verbose: {file_value}\n" if file_value else ""
    write_config(tmp_path, ports_config(port) + extra)
    p = start(procs, tmp_path, *args)
    wait_port(port)
    assert ("Verbose is on\n" in p.stdout()) == want_verbose


def test_http_port_from_command_line_beats_file(procs, tmp_path):
    file_port, cli_port = free_ports(2)
    write_config(tmp_path, ports_config(file_port))
    p = start(procs, tmp_path, f"--server.httpport={cli_port}")
    wait_port(cli_port)
    assert not serving(file_port)
    assert p.p.poll() is None


def test_cfgpath_is_searched_before_current_directory(procs, tmp_path):
    etc_port, cwd_port = free_ports(2)
    write_config(tmp_path / "etc", ports_config(etc_port))
    write_config(tmp_path / "run", ports_config(cwd_port))
    start(procs, tmp_path, f"--cfgpath={tmp_path / 'etc'}", cwd=tmp_path / "run")
    wait_port(etc_port)
    assert not serving(cwd_port)


def test_current_directory_when_cfgpath_lacks_the_file(procs, tmp_path):
    port = free_port()
    (tmp_path / "etc").mkdir()
    write_config(tmp_path / "run", ports_config(port))
    start(procs, tmp_path, f"--cfgpath={tmp_path / 'etc'}", cwd=tmp_path / "run")
    wait_port(port)


@pytest.mark.parametrize("args, problem", [
    (["--foo"], "--foo"),
    (["--server.httpport=http"], "--server.httpport"),
    (["--server.httpport=70000"], "--server.httpport"),
    (["--server.verbose=maybe"], "--server.verbose"),
    (["positional"], "positional"),
    (["--help"], "help requested"),
])
def test_bad_command_line_gives_usage_and_status_2(procs, tmp_path, args, problem):
    write_config(tmp_path, "")
    rc, out, err = run_to_end(procs, tmp_path, *args)
    assert rc == 2
    assert problem in err
    assert "Usage: Tavik-Server" in err
    for option, help_text in [("--server.verbose", "verbose outputs"), ("--server.jwt", "JWT authorization"),
                              ("--server.grpcport", "GRPC-Port of Router"),
                              ("--server.httpport", "HTTP-Port of Server"),
                              ("--server.scanport", "Scan-Port of Server to get the scan data"),
                              ("--server.errorport", "Error-Port of Server to get the error data"),
                              ("--cfgpath", "Path of configfile")]:
        assert option in err and help_text in err
    assert "no config file found" not in out


@pytest.mark.parametrize("yaml_text, named", [
    ("Lines:\n  line1: 5\n", 'line "line1" is not a mapping'),
    ("Lines:\n  Line1: {enabled: true, anchors: many}\n", 'line "line1": "anchors" is not an integer'),
    ("Lines:\n  line1: {enabled: sometimes}\n", 'line "line1": "enabled" is not a boolean'),
    ("Lines:\n  line1: {url: [a]}\n", 'line "line1": "url" is not text'),
    ("Lines:\n  line1: {enabled: true, anchors: 21}\n", 'line "line1": "anchors" must be 1 to 20, got 21'),
    ("Lines:\n  line1: {enabled: true, anchors: 0}\n", 'line "line1": "anchors" must be 1 to 20, got 0'),
    ("Routers:\n  R1: {enabled: true, description: {a: b}}\n", 'router "r1": "description" is not text'),
    ("server:\n  httpport: web\n", 'server: "httpport" is not an integer'),
    ("Lines: {line1: {enabled: true\n", "fatal error config file: "),
])
def test_bad_config_file_ends_with_status_1(procs, tmp_path, yaml_text, named):
    write_config(tmp_path, yaml_text)
    rc, out, err = run_to_end(procs, tmp_path)
    assert rc == 1
    assert named in err
    assert re.search(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d fatal error config file: ", err, re.M), err
    assert "Verbose is on" not in out


@pytest.mark.parametrize("program", ["Tavik-Server", "Tavik-Log"])
def test_a_config_path_that_is_a_directory_is_a_config_error(procs, tmp_path, program):
    (tmp_path / f"{program}.yaml").mkdir()
    p = procs([binary(program)], cwd=tmp_path, name=program)
    assert p.wait(timeout=20) == 1
    assert re.search(rf"^\d{{4}}/\d\d/\d\d \d\d:\d\d:\d\d fatal error config file: \./{program}\.yaml: "
                     r"is a directory$", p.stderr(), re.M), p.stderr()


@pytest.mark.parametrize("program, text", [
    ("Tavik-Server", "Tavik-Server, V1.0 ("),
    ("Tavik-Log", "Tavik-Log, V1.0 ("),
    ("Tavik-Sim", "Tavik-Sim, V1.0 ("),
    ("Tavik-Bridge", "Tavik-Bridge, V1.0 ("),
])
def test_version(procs, tmp_path, program, text):
    p = procs([binary(program), "--version"], cwd=tmp_path, name=program)
    assert p.wait(timeout=20) == 0
    assert p.stdout().startswith(text) and p.stderr() == ""


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_during_start_up_ends_the_process(procs, tmp_path, sig):
    # The configuration is a pipe nobody writes: start-up waits in its open
    # until the signal comes, long before any stream server handles signals.
    os.mkfifo(tmp_path / "Tavik-Server.yaml")
    p = start(procs, tmp_path)
    p.wait_for("Tavik-Server, V1.0")
    p.signal(sig)
    assert p.wait(timeout=20) == -sig


def test_http_serves_while_a_silent_bridge_is_brought_up(gateway):
    with socket.socket() as bridge:
        bridge.bind(("127.0.0.1", 0))
        bridge.listen(1)
        bridge.settimeout(scaled(10))
        g = gateway({"line1": {"url": "127.0.0.1:%d" % bridge.getsockname()[1], "anchors": 2}})
        conn, _ = bridge.accept()  # the line is connected; its anchors wait for answers that never come
        with conn:
            wait_port(g.http, timeout=1)
            for path in ("/status", "/metrics", "/"):
                assert get(g.http, path)[0].status == 200, path
            r, body = get(g.http, "/Lines")
            assert r.status == 200 and [l["Name"] for l in json.loads(body)] == ["line1"]
            # A route that needs the line answers as for a line that is not up.
            r, body = get(g.http, "/Anchor/line1-1/Scan/on", method="PUT")
            assert (r.status, json.loads(body)["message"]) == (400, "default device is not set")
            assert "Lines brought up" not in g.proc.stdout()


def test_http_port_taken(procs, tmp_path):
    with socket.socket() as blocker:
        blocker.bind(("0.0.0.0", 0))
        blocker.listen(1)
        port = blocker.getsockname()[1]
        write_config(tmp_path, ports_config(port))
        rc, _, err = run_to_end(procs, tmp_path)
    assert rc == 1
    assert re.search(rf"^\d{{4}}/\d\d/\d\d \d\d:\d\d:\d\d .*{port}", err, re.M), err


def test_cors_preflight_and_allowed_origin(procs, tmp_path):
    port = free_port()
    write_config(tmp_path, ports_config(port, "  alloworigins: [http://ui.example]\n"))
    start(procs, tmp_path)
    wait_port(port)
    r, body = get(port, "/lines/line1", method="OPTIONS", headers={
        "Origin": "http://ui.example", "Access-Control-Request-Method": "PUT",
        "Access-Control-Request-Headers": "Authorization, Content-Type"})
    assert r.status == 204
    assert body == b""
    assert r.getheader("Access-Control-Allow-Origin") == "*"
    assert r.getheader("Access-Control-Allow-Methods") == "GET,HEAD,PUT,POST,DELETE"
    assert r.getheader("Access-Control-Allow-Headers") == "Authorization, Content-Type"
    r, _ = get(port, "/lines", headers={"Origin": "http://ui.example"})
    assert r.getheader("Access-Control-Allow-Origin") == "*"


def test_request_log_line(procs, tmp_path):
    port = free_port()
    write_config(tmp_path, ports_config(port))
    p = start(procs, tmp_path, "--server.verbose=false")
    wait_port(port)
    r, body = get(port, '/nowhere?q="x"', headers={"User-Agent": "e2e \"agent\"", "X-Request-Id": "req-7"})
    assert r.status == 404
    seen = p.wait_for('"uri":', timeout=10)
    # Other start-up messages end without a line feed, so the log line may
    # share its line with the last of them.
    line = next(l[l.index('{"time":'):] for l in seen.splitlines() if '{"time":' in l)
    assert seen.endswith(line + "\n")
    # Keys and values without blanks, except ", " before "header".
    assert re.fullmatch(
        r'\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}(Z|[+-]\d\d:\d\d)","id":"req-7",'
        r'"remote_ip":"127\.0\.0\.1","host":"127\.0\.0\.1:' + str(port) + r'","method":"GET",'
        r'"uri":"/nowhere\?q=\\"x\\"","user_agent":"e2e \\"agent\\"","status":404,"error":"Not Found",'
        r'"latency":\d+,"latency_human":"[0-9.]+(ns|µs|ms|s)","bytes_in":0,"bytes_out":' + str(len(body)) +
        r', "header":\{.*\}\}', line), line
    rec = json.loads(line)
    assert list(rec) == ["time", "id", "remote_ip", "host", "method", "uri", "user_agent", "status", "error",
                         "latency", "latency_human", "bytes_in", "bytes_out", "header"]
    assert rec["header"]["User-Agent"] == 'e2e "agent"'
    assert rec["header"]["X-Request-Id"] == "req-7"


@pytest.mark.parametrize("on_command_line", [False, True])
def test_stream_ports_precedence(procs, tmp_path, on_command_line):
    """The file's scanport is used unless the command line names another; the
    other ports keep their file values."""
    http, grpc, file_scan, cli_scan, err = free_ports(5)
    write_config(tmp_path, f"server:\n  httpport: {http}\n  grpcport: {grpc}\n"
                           f"  scanport: {file_scan}\n  errorport: {err}\n")
    args = ["--server.verbose=false"] + ([f"--server.scanport={cli_scan}"] if on_command_line else [])
    p = start(procs, tmp_path, *args)
    want = cli_scan if on_command_line else file_scan
    out = p.wait_for(f"Scan server listen to port {want}")
    p.wait_for(f"Error server listen to port {err}")
    wait_port(want)
    wait_port(http)
    assert f"port {file_scan if on_command_line else cli_scan}" not in out
