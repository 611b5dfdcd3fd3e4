"""The rig of the gateway's end-to-end tests: a simulator, a gateway with its
configuration, stream clients, and the process figures that hostile-peer
tests compare with their baseline."""
import collections
import os
import re
import resource
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import BUILD, EMULATOR, binary, free_ports, scaled, wait_port


# --- processes -------------------------------------------------------------------------------


@pytest.fixture
def sim(procs, tmp_path):
    """Starts a simulator; returns it with .port (TCP or UDP, as asked), .control
    (the control port, -1 when off) and .command(text) (one control command,
    returns the answer line)."""
    count = [0]

    def start(*args, scenario="anchors: 2\n", udp=False, port=0):
        """`port`: the one to listen on (0: any free one)."""
        count[0] += 1
        name = f"sim{count[0]}"
        sc = tmp_path / f"{name}.yaml"
        sc.write_text(scenario)
        ports = ["--tcp-port", "-1", "--udp-port", str(port)] if udp else ["--tcp-port", str(port), "--udp-port", "-1"]
        p = procs([binary("Tavik-Sim"), "--scenario", str(sc), *ports, *args], tmp_path, name=name)
        m = re.search(r"tcp port (-?\d+), udp port (-?\d+), control port (-?\d+)", p.wait_for("udp port "))
        p.port = int(m.group(2 if udp else 1))
        p.control = int(m.group(3))
        p.command = lambda text: sim_control(p.control, text)
        return p
    return start


class SimControl:
    """A connection to a simulator's control port."""

    def __init__(self, port, timeout=30.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=scaled(timeout))
        self.buf = b""

    def send(self, text):
        """Sends one command line (text or bytes); returns the answer line."""
        self.sock.sendall((text if isinstance(text, bytes) else text.encode()) + b"\n")
        while b"\n" not in self.buf:
            data = self.sock.recv(4096)
            assert data, f"control port closed the connection after {text!r}"
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode()

    def close(self):
        self.sock.close()


def sim_control(port, text):
    """One command on a fresh control connection; returns the answer line."""
    c = SimControl(port)
    try:
        return c.send(text)
    finally:
        c.close()


class Gateway:
    def __init__(self, proc, ports):
        self.proc = proc
        self.http, self.scan, self.error = ports

    def up(self, timeout=30):
        """Waits until HTTP serves and bring-up is over."""
        wait_port(self.http, timeout)
        return self.proc.wait_for("\nLines brought up\n", timeout)


@pytest.fixture
def gateway(procs, tmp_path):
    count = [0]

    def start(lines, setup_timeout_ms=None, config_pause_ms=0, ports=None, name=None, env_extra=None, args=(),
              nofile=None, files=None, routers=None, stdin=subprocess.DEVNULL, server=None, more=""):
        """`lines`: {name: {key: value}} written as the Lines section; `routers`:
        the same for the Routers section; `env_extra`: further settings; `args`:
        command-line options; `nofile`: the process's descriptor limit (soft and
        hard); `files`: {name: bytes or text, or (that, mode)} written into its
        working directory first; `stdin`: the console's input; `server`: further keys of the
        server section; `more`: further top-level YAML text."""
        count[0] += 1
        d = tmp_path / f"gw{count[0]}"
        d.mkdir()
        ports = write_gateway_config(d, lines, routers, ports, server)
        if more:
            with open(d / "Tavik-Server.yaml", "a") as f:
                f.write(more)
        for fname, content in (files or {}).items():
            # Owner only unless told: a key file others may read is refused.
            content, mode = content if isinstance(content, tuple) else (content, 0o600)
            (d / fname).write_bytes(content.encode() if isinstance(content, str) else content)
            (d / fname).chmod(mode)
        env = gateway_env(setup_timeout_ms, config_pause_ms, env_extra)
        limit = None
        if nofile is not None:
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        p = procs([binary("Tavik-Server"), *args], d, env=env, name=name or f"server{count[0]}", preexec_fn=limit,
                  stdin=stdin)
        g = Gateway(p, ports[:1] + ports[2:])
        g.grpc, g.dir = ports[1], d
        return g
    return start


def write_gateway_config(d, lines, routers=None, ports=None, server=None):
    """Writes d/Tavik-Server.yaml; returns the ports (http, grpc, scan, error).
    `server`: further keys of the server section, {key: YAML text}."""
    http, grpc, scan, err = ports = ports or free_ports(4)
    text = (f"server:\n  verbose: false\n  httpport: {http}\n  grpcport: {grpc}\n"
            f"  scanport: {scan}\n  errorport: {err}\n")
    for k, v in (server or {}).items():
        text += f"  {k}: {v}\n"
    for section, entries in (("Lines", lines), ("Routers", routers)):
        if entries is None:
            continue
        text += f"{section}:\n"
        for name, keys in entries.items():
            text += f"  {name}:\n"
            for k, v in {"enabled": True, **keys}.items():
                v = str(v).lower() if isinstance(v, bool) else v
                text += f"    {k}: {v}\n"
    (d / "Tavik-Server.yaml").write_text(text)
    return list(ports)


def gateway_env(setup_timeout_ms=None, config_pause_ms=0, env_extra=None):
    env = {"TAVIK_CONFIG_PAUSE_MS": str(config_pause_ms)}
    if setup_timeout_ms is not None:
        env["TAVIK_ANCHOR_SETUP_TIMEOUT_MS"] = str(setup_timeout_ms)
    # Under AddressSanitizer freed memory waits in a quarantine (256 MB by
    # default) and resident memory grows with any allocation churn; a small
    # one keeps the memory figure of back_to_baseline meaningful.
    asan = os.environ.get("ASAN_OPTIONS", "")
    if "quarantine_size_mb" not in asan:
        env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "quarantine_size_mb=8"
    env.update(env_extra or {})
    return env


class StreamClient:
    """A scan- or error-port client that keeps every byte it receives."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=scaled(10))
        self.local = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.buf = b""

    def lines_until(self, done, timeout=10.0):
        """Complete lines received so far, once `done(lines)` holds."""
        timeout = scaled(timeout)
        deadline = time.monotonic() + timeout
        while True:
            lines = self.buf.decode("utf-8", "replace").split("\n")[:-1]
            if done(lines):
                return lines
            left = deadline - time.monotonic()
            if left <= 0:
                pytest.fail(f"stream did not get there in {timeout}s; last lines: {lines[-5:]}")
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(1 << 16)
            except socket.timeout:
                continue
            assert data, "gateway closed the stream"
            self.buf += data

    def close(self):
        self.sock.close()


class EventsClient(StreamClient):
    """A client of GET /events: the data of each event, as lines."""

    def __init__(self, http_port):
        super().__init__(http_port)
        self.sock.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")

    def lines_until(self, done, timeout=10.0):
        def data(lines):
            return [l[len("data: "):] for l in lines if l.startswith("data: ")]
        return data(super().lines_until(lambda ls: done(data(ls)), timeout))


class UdpGate:
    """A UDP relay to a bridge that holds the gateway's datagrams back until
    opened: the bridge sees the gateway (and sends its boot texts) only then."""

    def __init__(self, target_port):
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(("127.0.0.1", 0))
        self.port = self.front.getsockname()[1]
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.connect(("127.0.0.1", target_port))
        self.opened = threading.Event()
        self.peer = None
        self.held = []
        self.lock = threading.Lock()
        threading.Thread(target=self._forward, daemon=True).start()
        threading.Thread(target=self._back, daemon=True).start()

    def open(self):
        with self.lock:
            self.opened.set()
            for d in self.held:
                self.back.send(d)
            self.held = []

    def _forward(self):
        try:
            while True:
                d, self.peer = self.front.recvfrom(1 << 16)
                with self.lock:
                    if self.opened.is_set():
                        self.back.send(d)
                    else:
                        self.held.append(d)
        except OSError:
            pass

    def _back(self):
        try:
            while True:
                d = self.back.recv(1 << 16)
                if self.peer:
                    self.front.sendto(d, self.peer)
        except OSError:
            pass

    def close(self):
        self.front.close()
        self.back.close()


class Gate:
    """A TCP relay to a bridge that holds the bridge back until opened: the
    bridge sees the gateway (and sends its boot texts) only then."""

    def __init__(self, target_port):
        self.target = target_port
        self.lsock = socket.create_server(("127.0.0.1", 0))
        self.port = self.lsock.getsockname()[1]
        self.opened = threading.Event()
        self.socks = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        c, _ = self.lsock.accept()
        self.opened.wait()
        s = socket.create_connection(("127.0.0.1", self.target))
        self.socks += [c, s]
        for a, b in ((c, s), (s, c)):
            threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(a, b):
        try:
            while True:
                d = a.recv(1 << 16)
                if not d:
                    break
                b.sendall(d)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.lsock.close()
        for s in self.socks:
            s.close()


# --- scan records ----------------------------------------------------------------------------

Record = collections.namedtuple("Record", "time anchor addr rssi conn mfg services sdata solicited overflow tx name")


def parse(line):
    f = line.split(",", 11)
    assert len(f) == 12, line
    return Record(int(f[0]), f[1], f[2], int(f[3]), f[4], f[5], f[6], f[7], f[8], f[9], int(f[10]), f[11])


def chars_hex(text):
    return text.encode().hex()


def flood_seq(r):
    """Anchor number and sequence number of a flood report's manufacturer data."""
    m = bytes.fromhex(r.mfg)
    assert m[:2] == b"\xff\xff", r
    return m[2], struct.unpack("<I", m[3:7])[0]


def flood_seqs(lines):
    """Flood sequence numbers per anchor; checks each record names its anchor."""
    seqs = collections.defaultdict(list)
    for l in lines:
        r = parse(l)
        n, seq = flood_seq(r)
        assert r.anchor.endswith("-%02d" % n), r
        seqs[r.anchor].append(seq)
    return seqs



def tcp_states(remote_port):
    """States of this machine's TCP sockets connected to `remote_port` on
    loopback (the connecting side's sockets), e.g. "ESTABLISHED", "CLOSE_WAIT"."""
    names = {"01": "ESTABLISHED", "06": "TIME_WAIT", "07": "CLOSE", "08": "CLOSE_WAIT", "04": "FIN_WAIT1",
             "05": "FIN_WAIT2", "09": "LAST_ACK", "0B": "CLOSING", "02": "SYN_SENT"}
    out = []
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            cols = line.split()
            if int(cols[2].split(":")[1], 16) == remote_port:
                out.append(names.get(cols[3], cols[3]))
    return out


# --- process figures -------------------------------------------------------------------------


Figures = collections.namedtuple("Figures", "rss_kb threads fds")


def figures(pid):
    """Resident memory, threads and open descriptors of a running process.
    Under an emulator, the memory is the emulated program's own: the
    emulator's code cache grows with every new path the program takes."""
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    if EMULATOR:
        rss = guest_rss_kb(pid)
    return Figures(rss, threads, len(os.listdir(f"/proc/{pid}/fd")))


def guest_rss_kb(pid):
    """Resident memory of the program an emulator runs: its address space is
    one unbroken run of mappings, found from the one that maps the program."""
    maps = []
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and not head[0].endswith(":"):
                lo, hi = (int(x, 16) for x in head[0].split("-"))
                maps.append([lo, hi, head[5] if len(head) > 5 else "", 0])
            elif head[0] == "Rss:":
                maps[-1][3] = int(head[1])
    prog = str(BUILD / "apps") + "/"
    i = next(i for i, m in enumerate(maps) if m[2].startswith(prog))
    lo = hi = i
    while lo > 0 and maps[lo - 1][1] == maps[lo][0]:
        lo -= 1
    while hi + 1 < len(maps) and maps[hi + 1][0] == maps[hi][1]:
        hi += 1
    return sum(m[3] for m in maps[lo:hi + 1])


def sanitized(pid):
    """True when the process runs under AddressSanitizer or ThreadSanitizer,
    whose allocators keep growing for a while under steady traffic before they
    level off."""
    with open(f"/proc/{pid}/maps") as f:
        maps = f.read()
    return "libasan" in maps or "libtsan" in maps


def back_to_baseline(proc, base, rss_slack_kb=16 * 1024, timeout=30.0):
    """Waits until threads and descriptors are back at `base` and resident
    memory within `rss_slack_kb` of it (four times that under a
    sanitizer); fails with the figures seen."""
    if sanitized(proc.p.pid):
        rss_slack_kb *= 4
    timeout = scaled(timeout)
    deadline = time.monotonic() + timeout
    while True:
        assert proc.p.poll() is None, f"gateway ended ({proc.p.returncode}):\n{proc.stderr()[-2000:]}"
        now = figures(proc.p.pid)
        if now.threads <= base.threads and now.fds <= base.fds and now.rss_kb <= base.rss_kb + rss_slack_kb:
            return now
        if time.monotonic() > deadline:
            pytest.fail(f"not back at the baseline {base} within {timeout}s: {now}")
        time.sleep(0.05)
