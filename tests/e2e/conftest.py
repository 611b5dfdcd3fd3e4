"""Shared helpers for the end-to-end tests: they start the real binaries."""
import fcntl
import os
import pathlib
import random
import shlex
import signal
import socket
import subprocess
import tempfile
import time

import pytest

BUILD = pathlib.Path(os.environ.get("TAVIK_BUILD", pathlib.Path(__file__).resolve().parents[2] / "build"))
SOURCE = pathlib.Path(os.environ.get("TAVIK_SOURCE", pathlib.Path(__file__).resolve().parents[2]))

# A build for another processor: its programs run under this command (e.g.
# "qemu-arm-static -L ROOT"), and the simulator comes from the host's build.
EMULATOR = shlex.split(os.environ.get("TAVIK_EMULATOR", ""))
HOST_BUILD = pathlib.Path(os.environ.get("TAVIK_HOST_BUILD", BUILD))
# Stretches every deadline of the tests, for emulated or slow machines.
TIME_SCALE = float(os.environ.get("TAVIK_TIME_SCALE", "1") or 1)

BINARIES = {
    "Tavik-Server": BUILD / "apps" / "tavik-server" / "Tavik-Server",
    "Tavik-Log": BUILD / "apps" / "tavik-log" / "Tavik-Log",
    "Tavik-Sim": HOST_BUILD / "apps" / "tavik-sim" / "Tavik-Sim",
    "Tavik-Bridge": BUILD / "apps" / "tavik-bridge" / "Tavik-Bridge",
}


def scaled(seconds):
    return seconds * TIME_SCALE


def binary(name):
    """The program to start, as one path: under an emulator, a script that
    execs the emulator, so the process id is still the program's."""
    path = BINARIES[name]
    if not path.exists():
        pytest.fail(f"{path} is not built")
    if not EMULATOR or name == "Tavik-Sim":
        return str(path)
    wrapper = BUILD / "emulated" / name
    text = "#!/bin/sh\nexec " + " ".join(shlex.quote(a) for a in [*EMULATOR, str(path)]) + ' "$@"\n'
    if not wrapper.exists() or wrapper.read_text() != text:
        wrapper.parent.mkdir(exist_ok=True)
        tmp = wrapper.with_name(f".{name}.{os.getpid()}")
        tmp.write_text(text)
        tmp.chmod(0o755)
        os.replace(tmp, wrapper)  # tests running side by side may write it at once
    return str(wrapper)


_handed_out = {}  # port -> the open claim file that holds its lock
_CLAIMS = pathlib.Path(tempfile.gettempdir()) / "tavik-test-ports"


def _claim(port):
    """Claims `port` for this test process against every other one on the
    machine (test files run side by side): a lock on a file per port, held
    while the process lives and let go by the system when it ends."""
    _CLAIMS.mkdir(exist_ok=True)
    f = open(_CLAIMS / str(port), "a")
    try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        f.close()
        return False
    _handed_out[port] = f
    return True


def free_port(kind=socket.SOCK_STREAM):
    """A port that is free for TCP (or UDP) on loopback right now and handed to
    no other test. Drawn below the ephemeral range, so that outgoing
    connections of tests running in parallel cannot take it before the
    program under test binds it."""
    while True:
        port = random.randrange(20000, 32768)
        if port in _handed_out:
            continue
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        if _claim(port):
            return port


def refused_port():
    """A socket bound to a port and never listening: connecting to it is
    refused for as long as the socket stays open."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    return s


def free_ports(n):
    ports = set()
    while len(ports) < n:
        ports.add(free_port())
    return list(ports)


class Proc:
    """A started program whose standard output and error go to files that
    tests can wait on."""

    def __init__(self, args, cwd, env=None, stdin=subprocess.DEVNULL, name="proc", preexec_fn=None):
        self.cwd = pathlib.Path(cwd)
        self.out_path = self.cwd / f"{name}.stdout"
        self.err_path = self.cwd / f"{name}.stderr"
        self._out = open(self.out_path, "wb")
        self._err = open(self.err_path, "wb")
        self.p = subprocess.Popen(args, cwd=cwd, stdout=self._out, stderr=self._err, stdin=stdin,
                                  env={**os.environ, **(env or {})}, preexec_fn=preexec_fn)

    def stdout(self):
        return self.out_path.read_bytes().decode("utf-8", "replace")

    def stderr(self):
        return self.err_path.read_bytes().decode("utf-8", "replace")

    def wait_for(self, text, timeout=10.0, stream="stdout"):
        """Waits until `text` appears on the stream; fails with what was seen."""
        read = self.stdout if stream == "stdout" else self.stderr
        timeout = scaled(timeout)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            seen = read()
            if text in seen:
                return seen
            if self.p.poll() is not None:
                seen = read()
                if text in seen:
                    return seen
                pytest.fail(f"process ended ({self.p.returncode}) before {text!r}:\n{seen}\n{self.stderr()}")
            time.sleep(0.02)
        pytest.fail(f"no {text!r} within {timeout}s:\n{read()}")

    def wait(self, timeout=10.0):
        return self.p.wait(timeout=scaled(timeout))

    def signal(self, sig=signal.SIGINT):
        self.p.send_signal(sig)

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait(timeout=scaled(10))
        self._out.close()
        self._err.close()


@pytest.fixture
def procs():
    """Starts programs and kills whatever is still running when the test ends."""
    started = []

    def start(args, cwd, **kw):
        p = Proc(args, cwd, **kw)
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop()


def wait_port(port, timeout=10.0, host="127.0.0.1"):
    timeout = scaled(timeout)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.02)
    pytest.fail(f"port {port} did not open within {timeout}s")
