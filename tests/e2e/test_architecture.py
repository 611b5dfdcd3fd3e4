"""docs/architecture.md against a running gateway: the thread table names
every thread the gateway shows, and every thread the table says is always
there shows."""
import itertools
import os
import re
import socket
import time

import pytest

from conftest import SOURCE, scaled
from rig import StreamClient, gateway, sim  # noqa: F401 (fixtures)

PAGE = SOURCE / "docs" / "architecture.md"
# What a placeholder of the table stands for in a thread's name.
PLACEHOLDERS = {
    "<line>": r"[A-Za-z0-9_.]+",
    "<anchor>": r"[A-Za-z0-9_.]+-[0-9]{2}",
    "<n>": r"[0-9]+",
    "*": r".*",
}


def thread_table(text):
    """The rows of the page's thread table as (pattern, name as written,
    transient); a name cell may give several names, each in backticks."""
    section = text.split("\n## Threads\n", 1)[1].split("\n## ", 1)[0]
    lines = section.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("|"))
    rows = [line for line in itertools.takewhile(lambda line: line.startswith("|"), lines[start:])]
    head = [c.strip() for c in rows[0].strip("|").split("|")]
    assert head[:2] == ["name", "lives"], f"the thread table's first columns are name and lives: {head}"
    out = []
    for line in rows[2:]:
        cells = [c.strip() for c in line.strip("|").split("|")]
        lives = cells[1]
        assert lives in ("always", "transient"), f"lives is always or transient: {line}"
        names = re.findall(r"`([^`]+)`", cells[0])
        assert names, f"a row without a name in backticks: {line}"
        for name in names:
            pattern = "".join(PLACEHOLDERS.get(tok, re.escape(tok))
                              for tok in re.split(r"(<[a-z]+>|\*)", name) if tok)
            out.append((re.compile(pattern), name, lives == "transient"))
    return out


def thread_names(pid):
    names = set()
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names.add(f.read().rstrip("\n"))
        except FileNotFoundError:  # it ended meanwhile
            pass
    return names


def test_the_thread_table_parses():
    rows = thread_table(PAGE.read_text())
    assert any(name == "Tavik-Server" for _, name, _ in rows)
    pattern = next(p for p, name, _ in rows if name == "setup <anchor>")
    assert pattern.fullmatch("setup l1-02") and not pattern.fullmatch("setup l1") and not pattern.fullmatch("setupx l1-02")


def test_the_thread_table_names_the_threads_of_a_running_gateway(sim, gateway):
    """Two scanning lines, a client on each stream and one on GET /scan: the
    names seen while they run are matched against the table both ways."""
    rows = thread_table(PAGE.read_text())
    sims = [sim("--flood-rate", "50", scenario="anchors: 2\n") for _ in range(2)]
    g = gateway({f"l{i + 1}": {"url": f"127.0.0.1:{s.port}", "anchors": 2, "scan": True}
                 for i, s in enumerate(sims)})
    g.up()
    clients = [StreamClient(g.scan), StreamClient(g.error)]
    clients[0].lines_until(lambda ls: len(ls) >= 10)
    sse = socket.create_connection(("127.0.0.1", g.http), timeout=scaled(10))
    sse.sendall(b"GET /scan HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    assert sse.recv(4096).startswith(b"HTTP/1.1 200"), "GET /scan did not start"

    pid = g.proc.p.pid
    always = {name for _, name, transient in rows if not transient}
    # Under an emulator its own threads (its name, as the kernel keeps it) run beside the gateway's.
    emulator = os.environ.get("TAVIK_EMULATOR", "").split()
    theirs = {os.path.basename(emulator[0])[:15]} if emulator else set()
    if theirs:
        always.discard("Tavik-Server")  # the main thread carries the emulator's name there
    seen, unlisted = set(), set()
    deadline = time.monotonic() + scaled(10)
    # Sample a while: a thread the table lists as always there may start late.
    while True:
        assert g.proc.p.poll() is None, f"gateway ended:\n{g.proc.stderr()[-2000:]}"
        for n in thread_names(pid):
            hits = [name for p, name, _ in rows if p.fullmatch(n)]
            if hits:
                seen.update(hits)
            elif n not in theirs:
                unlisted.add(n)
        if always <= seen or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    sse.close()
    for c in clients:
        c.close()

    assert not unlisted, f"threads the page does not list: {sorted(unlisted)}"
    assert always <= seen, f"threads the page lists as always there that never showed: {sorted(always - seen)}"
