"""A program run in a real terminal: a tmux session on a tmux server of its
own, typed into with send-keys and read with capture-pane."""
import os
import shlex
import subprocess
import time
import uuid

import pytest


class Terminal:
    def __init__(self, args, cwd, env=None, width=320, height=80):
        self.cwd = cwd
        self.sock = f"tavik-{os.getpid()}-{uuid.uuid4().hex[:8]}"
        self.status_path = cwd / "terminal.status"
        exports = "".join(f"export {k}={shlex.quote(v)}\n" for k, v in (env or {}).items())
        script = cwd / "terminal.sh"
        script.write_text(f"{exports}cd {shlex.quote(str(cwd))}\n{shlex.join(args)}\n"
                          f"echo $? > {shlex.quote(str(self.status_path))}\n")
        conf = cwd / "tmux.conf"
        # The pane stays readable after the program has ended.
        conf.write_text("set -g remain-on-exit on\nset -g history-limit 50000\n")
        self._tmux("-f", str(conf), "new-session", "-d", "-s", "main", "-x", str(width), "-y", str(height),
                   f"bash {shlex.quote(str(script))}")

    def _tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.sock, *args], check=True, capture_output=True,
                              timeout=20).stdout.decode("utf-8", "replace")

    def type(self, text):
        """Types `text` as it is (no key names)."""
        self._tmux("send-keys", "-t", "main", "-l", text)

    def key(self, name):
        """Presses a named key: Enter, C-d, ..."""
        self._tmux("send-keys", "-t", "main", name)

    def screen(self):
        """Everything the terminal has shown, wrapped lines joined."""
        return self._tmux("capture-pane", "-p", "-J", "-S", "-", "-t", "main")

    def wait_for(self, cond, timeout=20.0, what=None):
        """Waits until `cond(screen)` holds (or, for a text, until it is shown
        `count` times); returns the screen."""
        deadline = time.monotonic() + timeout
        while True:
            s = self.screen()
            if cond(s):
                return s
            if time.monotonic() > deadline:
                pytest.fail(f"terminal did not show {what or cond} within {timeout}s:\n{s}")
            time.sleep(0.05)

    def wait_text(self, text, count=1, timeout=20.0):
        return self.wait_for(lambda s: s.count(text) >= count, timeout, what=repr(text))

    def status(self, timeout=20.0):
        """The program's exit status once it has ended."""
        deadline = time.monotonic() + timeout
        while not self.status_path.exists() or not self.status_path.read_text().strip():
            if time.monotonic() > deadline:
                pytest.fail(f"program still running after {timeout}s:\n{self.screen()}")
            time.sleep(0.05)
        return int(self.status_path.read_text())

    def pid(self):
        """The program's process id (the pane runs bash, the program is its child)."""
        shell = self._tmux("display-message", "-p", "-t", "main", "#{pane_pid}").strip()
        try:
            with open(f"/proc/{shell}/task/{shell}/children") as f:
                kids = f.read().split()
        except OSError:
            return None
        return int(kids[0]) if kids else None

    def close(self):
        subprocess.run(["tmux", "-L", self.sock, "kill-server"], capture_output=True, timeout=20)


def rows(screen, header):
    """The lines after the last `header` line of the screen, split into fields."""
    lines = screen.split("\n")
    last = max(i for i, l in enumerate(lines) if l.startswith(header))
    return [l.split() for l in lines[last + 2:]]
