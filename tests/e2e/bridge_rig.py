"""The rig of Tavik-Bridge's tests: BlueZ's emulated controllers (btvirt) with
the AF_ALG shim, a Unix-socket relay that can pull a controller away, a
scripted H4 controller on a pseudo-terminal, and a gateway that speaks ryx
frames directly."""
import os
import pathlib
import pty
import re
import shutil
import socket
import subprocess
import termios
import threading
import time

import pytest

from conftest import binary, scaled
from ryxwire import cobs_decode, frame, unframe

HERE = pathlib.Path(__file__).resolve().parent


def channel(n):
    return 5 * n + 1


def wait_until(cond, timeout=10.0, what="condition"):
    deadline = time.monotonic() + scaled(timeout)
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > deadline:
            pytest.fail(f"no {what} within {scaled(timeout)}s")
        time.sleep(0.02)


@pytest.fixture
def bridge(procs, tmp_path):
    """Starts Tavik-Bridge; returns it with .port (the bound one)."""
    count = [0]

    def start(*args, listen="127.0.0.1:0"):
        count[0] += 1
        p = procs([binary("Tavik-Bridge"), "--listen", listen, "--reopen-min-ms", "100", "--reopen-max-ms", "400",
                   *args], tmp_path, name=f"bridge{count[0]}")
        m = re.search(r"Tavik-Bridge: \d+ anchors, (tcp|udp) [\d.]+:(\d+)\n", p.wait_for(" anchors, "))
        p.port = int(m.group(2))
        return p
    return start


# --- BlueZ's emulated controllers --------------------------------------------------------


@pytest.fixture(scope="session")
def btvirt_shim(tmp_path_factory):
    cc = shutil.which("cc") or shutil.which("gcc")
    if not shutil.which("btvirt") or not cc:
        pytest.fail("btvirt (Debian's bluez-test-tools) and a C compiler are needed: scripts/setup.sh installs them")
    out = tmp_path_factory.mktemp("shim") / "btvirt_shim.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O2", "-o", str(out), str(HERE / "fixtures" / "btvirt_shim.c"), "-ldl"],
                   check=True)
    return out


@pytest.fixture
def btvirt(procs, tmp_path, btvirt_shim):
    """Starts one btvirt serving emulated LE controllers (one per connection,
    all on one virtual air); returns the path of its socket."""
    d = tmp_path / "bt"
    d.mkdir()
    procs(["btvirt", "-s", "-L"], tmp_path, name="btvirt",
          env={"LD_PRELOAD": str(btvirt_shim), "BTVIRT_DIR": str(d)})
    sock = d / "bt-server-le"
    wait_until(sock.exists, what="btvirt socket")
    return str(sock)


class UnixRelay:
    """A Unix socket in front of another: each connection is relayed to a new
    one of the target. unplug() closes the relayed connections and removes the
    socket, as a controller that is unplugged; plug() brings it back."""

    def __init__(self, path, target):
        self.path, self.target = str(path), target
        self.conns = []
        self.accepted = 0
        self.lock = threading.Lock()
        self.lsock = None
        self.plug()

    def plug(self):
        self.lsock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.lsock.bind(self.path)
        self.lsock.listen(8)
        threading.Thread(target=self._run, args=(self.lsock,), daemon=True).start()

    def unplug(self):
        os.unlink(self.path)
        self.lsock.close()
        self.cut()

    def _run(self, lsock):
        while True:
            try:
                c, _ = lsock.accept()
            except OSError:
                return
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(self.target)
            with self.lock:
                self.conns.append((c, s))
                self.accepted += 1
            for a, b in ((c, s), (s, c)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(a, b):
        try:
            while True:
                d = a.recv(65536)
                if not d:
                    break
                b.sendall(d)
        except OSError:
            pass
        for x in (a, b):
            try:
                x.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self):
        with self.lock:
            conns, self.conns = self.conns, []
        for pair in conns:
            for x in pair:
                try:
                    x.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                x.close()

    def close(self):
        self.lsock.close()
        self.cut()


# --- a gateway that speaks frames --------------------------------------------------------


class FrameGateway:
    """A TCP (or UDP) peer of the bridge that keeps every frame it receives as
    (channel, type, payload)."""

    def __init__(self, port, udp=False):
        self.udp = udp
        if udp:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sock.connect(("127.0.0.1", port))
        else:
            self.sock = socket.create_connection(("127.0.0.1", port), timeout=scaled(10))
        self.frames = []
        self.raw = b""
        self.closed = False
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._run, daemon=True)
        self.reader.start()

    def _run(self):
        self.sock.settimeout(None)
        buf = b""
        while True:
            try:
                d = self.sock.recv(1 << 16)
            except OSError:
                d = b""
            if not d:
                self.closed = True
                return
            buf += d
            while b"\x00" in buf:
                block, buf = buf.split(b"\x00", 1)
                try:
                    f = unframe(cobs_decode(block))
                except ValueError:
                    f = None
                assert f is not None, f"bad frame from the bridge: {block.hex()}"
                with self.lock:
                    self.frames.append(f)

    def send(self, data):
        self.sock.send(data) if self.udp else self.sock.sendall(data)

    def hci(self, n, packet):
        self.send(frame(channel(n), 0x15, packet))

    def of(self, n, typ=0x15):
        with self.lock:
            return [p for ch, t, p in self.frames if ch == channel(n) and t == typ]

    def texts(self, n):
        return [p.decode() for p in self.of(n, 0x7F)]

    def wait_text(self, n, text, count=1, timeout=10.0):
        return wait_until(lambda: sum(1 for t in self.texts(n) if text in t) >= count, timeout,
                          f"{text!r} x{count} from anchor {n} (have {self.texts(n)})")

    def wait_hci(self, n, pred, timeout=10.0, what="packet"):
        return wait_until(lambda: [p for p in self.of(n) if pred(p)], timeout, f"{what} from anchor {n}")

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def command_complete(opcode, status=0, rest=b""):
    params = bytes([1, opcode & 0xFF, opcode >> 8, status]) + rest
    return bytes([0x04, 0x0E, len(params)]) + params


# --- a scripted H4 controller on a pseudo-terminal ---------------------------------------


class PtyController:
    """The controller side of a pseudo-terminal whose other side the bridge
    opens through a symbolic link (as /dev/serial/by-id names a device).
    vanish() takes the device away, appear() brings a new one under the name."""

    def __init__(self, link):
        self.link = pathlib.Path(link)
        self.master = None
        self.appear()

    def appear(self):
        self.master, slave = pty.openpty()
        self.slave_name = os.ttyname(slave)
        os.close(slave)
        tmp = self.link.with_suffix(".new")
        tmp.unlink(missing_ok=True)
        tmp.symlink_to(self.slave_name)
        os.replace(tmp, self.link)
        self.buf = b""

    def vanish(self):
        self.link.unlink(missing_ok=True)
        os.close(self.master)
        self.master = None

    def write(self, data, timeout=10.0):
        """Writes all of `data`; fails when the bridge takes none of it for
        `timeout` (a bridge that died leaves the terminal full)."""
        import select
        view = memoryview(data)
        os.set_blocking(self.master, False)
        try:
            while view:
                _, w, _ = select.select([], [self.master], [], scaled(timeout))
                if not w:
                    pytest.fail(f"the bridge took nothing from its terminal within {scaled(timeout)}s")
                try:
                    view = view[os.write(self.master, view):]
                except BlockingIOError:
                    pass
        finally:
            os.set_blocking(self.master, True)

    def read_packet(self, timeout=10.0):
        """The next H4 packet the bridge wrote (commands, ACL)."""
        import select
        deadline = time.monotonic() + scaled(timeout)
        while True:
            p = self._cut()
            if p:
                return p
            left = deadline - time.monotonic()
            if left <= 0:
                pytest.fail(f"no packet from the bridge within {scaled(timeout)}s (have {self.buf.hex()})")
            r, _, _ = select.select([self.master], [], [], left)
            if r:
                try:
                    self.buf += os.read(self.master, 4096)
                except OSError:
                    time.sleep(0.02)

    def _cut(self):
        b = self.buf
        if len(b) >= 4 and b[0] == 0x01 and len(b) >= 4 + b[3]:
            n = 4 + b[3]
        elif len(b) >= 5 and b[0] == 0x02 and len(b) >= 5 + (b[3] | b[4] << 8):
            n = 5 + (b[3] | b[4] << 8)
        else:
            return None
        self.buf = b[n:]
        return b[:n]

    def attrs(self):
        return termios.tcgetattr(self.master)

    def close(self):
        if self.master is not None:
            self.vanish()
