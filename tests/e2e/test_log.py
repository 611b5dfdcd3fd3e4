"""Tavik-Log against a scan server played by the test: files checked byte for byte."""
import math
import os
import resource
import signal
import re
import socket
import stat
import struct
import subprocess
import time

import pytest

from conftest import binary, refused_port, scaled

SCAN_HEADER = (b"UnixMilli,Anchor,Mac,Rssi,Connectable,ManufacturerData,Services,ServiceData,"
               b"SolicitedService,OverflowService,TxPowerLevel,Name\n")
QUIB_HEADER = b"UnixMilli,Anchor,Mac,Rssi,Distance,Handle,Name,Value,Unit\n"
T0 = 1709640000000  # 2024-03-05 12:00:00 UTC
DAY = "240305"
ENV = {"TZ": "UTC"}


def rec(t=T0, anchor="line1-03", mac="d3:9a:de:eb:21:f7", rssi="-67", m="4c000215", name=""):
    return f"{t},{anchor},{mac},{rssi},N,{m},[],[],[],[],0,{name}\n".encode()


def sensor(unit="55", name="Temp", value=25.0, handle="3"):
    """Manufacturer data of the 7b 01 family: handle at m[5], unit at m[6..7],
    a ten-byte name at m[24..43] and a little-endian float at m[44..51]."""
    return ("7b010" + handle + unit + "0" * 16 + name.encode().ljust(10, b"\0").hex()
            + struct.pack("<f", value).hex())


class ScanServer:
    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.sock.settimeout(10)
        self.port = self.sock.getsockname()[1]
        self.conn = None

    def accept(self):
        self.conn, _ = self.sock.accept()
        self.conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return self.conn

    def close(self):
        if self.conn:
            self.conn.close()
        self.sock.close()


@pytest.fixture
def server():
    s = ScanServer()
    yield s
    s.close()


def start(procs, tmp_path, server, *args, env=None):
    p = procs([binary("Tavik-Log"), "--url=127.0.0.1", f"--scanport={server.port}", *args],
              cwd=tmp_path, env={**ENV, **(env or {})}, name="log")
    server.accept()
    return p


def feed(procs, tmp_path, server, data, *args):
    """Sends `data` as one stream, ends it and waits for the program to end."""
    p = start(procs, tmp_path, server, *args)
    server.conn.sendall(data)
    server.conn.close()
    assert p.wait(20) == 0, p.stderr()
    return p


def wait_file(path, want, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and path.read_bytes() == want:
            return
        time.sleep(0.02)
    pytest.fail(f"{path} never held {want!r}; has {path.read_bytes() if path.exists() else None!r}")


def files_below(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file() and p.suffix == ".csv")


def refused_counts(stderr):
    return [int(n) for n in re.findall(r"(\d+) scan lines not filed", stderr)]


def lost_counts(stderr):
    """(since the last line, in all) of every line that counts records not written."""
    return [(int(a), int(b)) for a, b in re.findall(r"(\d+) records not written to a file \((\d+) in all\)", stderr)]


def lines_of(path):
    """The record lines of a CSV file below its header, checked to be whole."""
    body = path.read_bytes()
    assert body.startswith(SCAN_HEADER), path
    body = body[len(SCAN_HEADER):]
    assert body == b"" or body.endswith(b"\n"), f"{path} ends inside a record"
    return body.splitlines(keepends=True)


def addr(i):
    return f"02:00:00:00:{i >> 8 & 255:02x}:{i & 255:02x}"


@pytest.fixture
def volume(tmp_path):
    """Mounts a small tmpfs with the given options below tmp_path; skips
    where mounting is not allowed."""
    mounted = []

    def mount(options):
        path = tmp_path / "vol"
        path.mkdir()
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(path)], capture_output=True)
        if r.returncode != 0:
            pytest.skip(f"cannot mount a tmpfs here: {r.stderr.decode().strip()}")
        mounted.append(path)
        return path
    yield mount
    for path in mounted:
        subprocess.run(["umount", "-l", str(path)], check=True)


def test_example_record_files_and_output(procs, tmp_path, server):
    r1 = rec()
    r2 = rec(T0 + 5, anchor="line1-01", rssi="-9", name="Tag, with comma")
    p = feed(procs, tmp_path, server, r1 + r2)
    log = tmp_path / "log" / DAY
    assert len(SCAN_HEADER) == 127
    assert (log / "anchor" / "line1-03.csv").read_bytes() == SCAN_HEADER + r1
    assert (log / "anchor" / "line1-01.csv").read_bytes() == SCAN_HEADER + r2
    assert (log / "mac" / "d39adeeb21f7.csv").read_bytes() == SCAN_HEADER + r1 + r2
    assert files_below(tmp_path) == [f"log/{DAY}/anchor/line1-01.csv", f"log/{DAY}/anchor/line1-03.csv",
                                     f"log/{DAY}/mac/d39adeeb21f7.csv"]
    assert (log / "quib").is_dir()
    umask = os.umask(0)
    os.umask(umask)
    assert stat.S_IMODE(log.stat().st_mode) == 0o755 & ~umask
    assert stat.S_IMODE((log / "mac" / "d39adeeb21f7.csv").stat().st_mode) == 0o777 & ~umask

    out = p.stdout()
    m = re.fullmatch(r"Tavik-Log, V1\.0 \(\d\d\.\d\d\.\d{4}\)\n\nNo config file!\ndatapath: \.\nlogpath: log\n"
                     r"ScanLog \(127\.0\.0\.1:(\d+)\) connected to tcp://127\.0\.0\.1:(\d+)\n", out)
    assert m, out
    assert int(m.group(2)) == server.port
    # The only process-log line says where the file was looked for.
    assert re.fullmatch(r'\d{4}/\d\d/\d\d \d\d:\d\d:\d\d looked for Tavik-Log\.yaml in "(.*)"\n', p.stderr()).group(1) \
        == os.path.realpath(tmp_path), p.stderr()


def test_existing_file_gets_no_second_header(procs, tmp_path, server):
    anchor = tmp_path / "log" / DAY / "anchor"
    anchor.mkdir(parents=True)
    (anchor / "line1-03.csv").write_bytes(b"kept\n")
    feed(procs, tmp_path, server, rec())
    assert (anchor / "line1-03.csv").read_bytes() == b"kept\n" + rec()


def test_record_split_across_reads_is_filed_once_whole(procs, tmp_path, server):
    p = start(procs, tmp_path, server)
    first, second = rec(), rec(T0 + 1, rssi="-70")
    server.conn.sendall(first + second[:20])
    mac = tmp_path / "log" / DAY / "mac" / "d39adeeb21f7.csv"
    # Once the first record is filed the reader has already taken the half.
    wait_file(mac, SCAN_HEADER + first)
    server.conn.sendall(second[20:40])
    server.conn.sendall(second[40:])
    server.conn.close()
    assert p.wait(20) == 0
    assert mac.read_bytes() == SCAN_HEADER + first + second


def test_quib_records_units_distance_and_rate_limit(procs, tmp_path, server):
    records = [
        rec(T0, rssi="-67", m=sensor("55", "Temp", 25.0)),            # first: always filed
        rec(T0 + 400, rssi="-67", m=sensor("55", "Temp", 26.0)),      # 400 ms later: dropped
        rec(T0 + 500, rssi="-67", m=sensor("55", "Temp", 26.5)),      # exactly 500: dropped
        rec(T0 + 450, rssi="-87", m=sensor("48", "Batt", 3.25)),      # other unit: filed
        rec(T0 + 1000, rssi="-87", m=sensor("55", "Temp", 27.0)),     # 1000 ms after the first: filed
        rec(T0 + 1001, rssi=" -9", m=sensor("4c", "", -1.5, "7")),   # unknown unit, RSSI that does not parse
    ]
    p = feed(procs, tmp_path, server, b"".join(records))
    want = (b"1709640000000,line1-03,d3:9a:de:eb:21:f7,-67,0.84,3,Temp,25.00,CEL\n"
            b"1709640000450,line1-03,d3:9a:de:eb:21:f7,-87,8.41,3,Batt,3.25,V\n"
            b"1709640001000,line1-03,d3:9a:de:eb:21:f7,-87,8.41,3,Temp,27.00,CEL\n"
            b"1709640001001,line1-03,d3:9a:de:eb:21:f7,0,0.00,7,,-1.50,Unit_4c\n")
    log = tmp_path / "log" / DAY
    assert (log / "quib" / "d39adeeb21f7.csv").read_bytes() == QUIB_HEADER + want
    # Every record is still in the scan files, dropped quib ones included.
    assert (log / "mac" / "d39adeeb21f7.csv").read_bytes() == SCAN_HEADER + b"".join(records)
    out = p.stdout()
    assert out.endswith((QUIB_HEADER + want).decode()), out
    assert out.count(QUIB_HEADER.decode()) == 1


def test_short_sensor_data_files_scan_record_only(procs, tmp_path, server):
    full = sensor()
    records = [rec(m=full[:44]), rec(T0 + 1000, m=full[:51]), rec(T0 + 2000, m="7b01"),
               rec(T0 + 3000, mac="aa:bb:cc:dd:ee:ff", m=full)]
    p = feed(procs, tmp_path, server, b"".join(records))
    log = tmp_path / "log" / DAY
    assert (log / "mac" / "d39adeeb21f7.csv").read_bytes() == SCAN_HEADER + b"".join(records[:3])
    assert files_below(log / "quib") == ["aabbccddeeff.csv"]
    assert QUIB_HEADER.decode() in p.stdout()
    # The two records without room for the value are reported, not silently skipped.
    assert "sensor records not decoded" in p.stderr()


def test_malformed_lines_counted_and_valid_ones_kept(procs, tmp_path, server):
    good1, good2 = rec(), rec(T0 + 1)
    bad = [b"1709640000000,line1-03,d3:9a:de:eb:21:f7,-67,N\n",  # five fields
           b"\n",
           rec(mac="d3:9a:de:eb:21"),
           rec(mac="d39adeeb21f7xxxxx"),
           rec(mac="d3:9a:de:eb:21:zz")]
    p = feed(procs, tmp_path, server, good1 + b"".join(bad) + good2 + b"half a line without end")
    assert (tmp_path / "log" / DAY / "anchor" / "line1-03.csv").read_bytes() == SCAN_HEADER + good1 + good2
    counts = refused_counts(p.stderr())
    assert sum(counts) == len(bad) + 1, p.stderr()  # the unended line too
    assert "stream ended inside a line" in p.stderr()
    # At most one report a second from the filing task (the five came within one),
    # and one from the reader for the unended line.
    assert len(counts) <= 3, p.stderr()


@pytest.mark.parametrize("anchor,mac", [
    ("..", "d3:9a:de:eb:21:f7"),
    (".", "d3:9a:de:eb:21:f7"),
    ("../../escape", "d3:9a:de:eb:21:f7"),
    ("a/b", "d3:9a:de:eb:21:f7"),
    ("/tmp/abs", "d3:9a:de:eb:21:f7"),
    ("", "d3:9a:de:eb:21:f7"),
    ("ctl\x01x", "d3:9a:de:eb:21:f7"),
    ("back\\slash", "d3:9a:de:eb:21:f7"),
    ("x" * 129, "d3:9a:de:eb:21:f7"),
    ("line1-03", "../../../../x"),
    ("line1-03", "d3:9a:de:eb:/.:f7"),
])
def test_unsafe_names_never_reach_the_file_system(procs, tmp_path, server, anchor, mac):
    work = tmp_path / "work"
    work.mkdir()
    bad = f"{T0},{anchor},{mac},-67,N,{sensor()},[],[],[],[],0,\n".encode()
    p = feed(procs, work, server, bad + rec(T0 + 1))
    assert files_below(tmp_path) == [f"work/log/{DAY}/anchor/line1-03.csv", f"work/log/{DAY}/mac/d39adeeb21f7.csv"]
    assert (work / "log" / DAY / "anchor" / "line1-03.csv").read_bytes() == SCAN_HEADER + rec(T0 + 1)
    assert refused_counts(p.stderr()) == [1], p.stderr()


def test_lines_still_queued_at_end_are_filed(procs, tmp_path, server):
    records = [rec(T0 + i, anchor=f"line{i % 7}-{i % 20 + 1:02d}", rssi=str(-40 - i % 60)) for i in range(3000)]
    feed(procs, tmp_path, server, b"".join(records))
    mac = tmp_path / "log" / DAY / "mac" / "d39adeeb21f7.csv"
    assert mac.read_bytes() == SCAN_HEADER + b"".join(records)


def test_overlong_line_dropped_and_stream_goes_on(procs, tmp_path, server):
    huge = b"1," + b"x" * 200000 + b"\n"
    p = feed(procs, tmp_path, server, rec() + huge + rec(T0 + 1))
    assert (tmp_path / "log" / DAY / "mac" / "d39adeeb21f7.csv").read_bytes() == SCAN_HEADER + rec() + rec(T0 + 1)
    assert "line longer than 65536 bytes" in p.stderr()


def test_config_file_from_cfgpath_then_current_dir(procs, tmp_path, server):
    cfg = tmp_path / "etc"
    cfg.mkdir()
    (cfg / "Tavik-Log.yaml").write_text("DataPath: data\nLOGPATH: scans\nurl: 127.0.0.1\nVerbose: false\n")
    (tmp_path / "data").mkdir()
    (tmp_path / "Tavik-Log.yaml").write_text("datapath: other\nlogpath: ignored\n")
    p = procs([binary("Tavik-Log"), f"--scanport={server.port}", "--cfgpath=etc", "--logpath=cmdline"],
              cwd=tmp_path, env=ENV, name="log")
    server.accept()
    server.conn.sendall(rec())
    server.conn.close()
    assert p.wait(20) == 0, p.stderr()
    assert (tmp_path / "data" / "cmdline" / DAY / "anchor" / "line1-03.csv").read_bytes() == SCAN_HEADER + rec()
    assert "datapath: data\nlogpath: cmdline\n" in p.stdout()
    assert "No config file!" not in p.stdout()

    # Without the file in cfgpath the one in the current directory is used.
    (tmp_path / "other").mkdir()
    s2 = ScanServer()
    try:
        p = procs([binary("Tavik-Log"), f"--scanport={s2.port}", "--url=127.0.0.1", "--cfgpath=nowhere"],
                  cwd=tmp_path, env=ENV, name="log2")
        s2.accept()
        s2.conn.sendall(rec())
        s2.conn.close()
        assert p.wait(20) == 0, p.stderr()
        assert "datapath: other\nlogpath: ignored\n" in p.stdout()
    finally:
        s2.close()


def test_config_keys_that_are_not_utf8_are_named_with_escapes_and_ignored(procs, tmp_path, server):
    (tmp_path / "Tavik-Log.yaml").write_bytes(b'k\xf2y: 1\n"a\\"\x7f\xe2\x82": 2\nlogpath: kept\n')
    p = start(procs, tmp_path, server)
    server.conn.sendall(rec())
    server.conn.close()
    assert p.wait(20) == 0, p.stderr()
    assert (tmp_path / "kept" / DAY / "anchor" / "line1-03.csv").read_bytes() == SCAN_HEADER + rec()
    err = p.stderr()
    stamp = r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
    assert re.search(stamp + r'\./Tavik-Log\.yaml: unknown key "k\\xf2y", ignored$', err, re.M), err
    assert './Tavik-Log.yaml: unknown key "a\\"\\x7f\\xe2\\x82", ignored\n' in err, err


@pytest.mark.parametrize("content,why", [
    ("scanport: [1, 2\n", "fatal error config file: "),
    ("scanport: abc\n", "fatal error config file: scanport: not an integer"),
    ("- a\n- b\n", "fatal error config file: ./Tavik-Log.yaml: not a mapping of option names"),
    ("retrymax: -1\n", "fatal error config file: retrymax: not from 0 to 3600"),
    ("retrymax: 3601\n", "fatal error config file: retrymax: not from 0 to 3600"),
    ("anchoronly: maybe\n", "fatal error config file: anchoronly: not a switch"),
])
def test_broken_config_file_ends_with_status_1(procs, tmp_path, content, why):
    (tmp_path / "Tavik-Log.yaml").write_text(content)
    p = procs([binary("Tavik-Log")], cwd=tmp_path, env=ENV, name="log")
    assert p.wait(10) == 1
    assert why in p.stderr()


@pytest.mark.parametrize("args", [["--help"], ["--nosuch=1"], ["--scanport=abc"], ["positional"], ["--retrymax=-1"],
                                  ["--retrymax=3601"]])
def test_bad_command_line_exits_2(procs, tmp_path, args):
    p = procs([binary("Tavik-Log"), *args], cwd=tmp_path, env=ENV, name="log")
    assert p.wait(10) == 2
    assert "--datapath" in p.stderr()  # the usage text


@pytest.mark.parametrize("closed_at_once", [False, True])
def test_without_retrying_the_stream_ends_the_program_as_before(procs, tmp_path, server, closed_at_once):
    if closed_at_once:
        p = start(procs, tmp_path, server, "--retrymax=0")
        server.conn.close()
        assert p.wait(10) == 0, p.stderr()
        assert f"scan stream of 127.0.0.1:{server.port} closed before any data" in p.stderr()
        return
    s = refused_port()
    port = s.getsockname()[1]
    try:
        p = procs([binary("Tavik-Log"), "--url=127.0.0.1", f"--scanport={port}", "--retrymax=0"], cwd=tmp_path,
                  env=ENV, name="log")
        assert p.wait(10) == 1
        assert re.search(rf"^\d{{4}}/\d\d/\d\d \d\d:\d\d:\d\d can't connect to 127\.0\.0\.1:{port}: connection refused",
                         p.stderr(), re.M), p.stderr()
        assert "ScanLog" not in p.stdout()
    finally:
        s.close()


def test_refused_or_at_once_closed_stream_is_tried_again(procs, tmp_path):
    s = refused_port()
    port = s.getsockname()[1]
    try:
        p = procs([binary("Tavik-Log"), "--url=127.0.0.1", f"--scanport={port}", "--retrymax=1"], cwd=tmp_path,
                  env=ENV, name="log")
        p.wait_for(f"can't connect to 127.0.0.1:{port}: connection refused", stream="stderr")
        s.listen(4)
        s.settimeout(scaled(20))
        # A gateway whose scan port is full takes the connection and closes it at once.
        for _ in range(3):
            c, _ = s.accept()
            c.close()
        c, _ = s.accept()
        c.sendall(rec())
        c.close()
        assert p.wait(20) == 0, p.stderr()
    finally:
        s.close()
    err = p.stderr()
    # One line when the state changes, not one per attempt.
    assert err.count("connection refused") == 1, err
    assert err.count(f"scan stream of 127.0.0.1:{port} closed before any data") == 1, err
    assert int(re.search(rf"receiving the scan stream of 127\.0\.0\.1:{port} after (\d+) failed attempts",
                         err).group(1)) >= 4, err
    assert p.stdout().count(f"connected to tcp://127.0.0.1:{port}\n") == 4
    assert (tmp_path / "log" / DAY / "mac" / "d39adeeb21f7.csv").read_bytes() == SCAN_HEADER + rec()


def test_signal_ends_the_wait_for_the_stream(procs, tmp_path):
    s = refused_port()
    port = s.getsockname()[1]
    try:
        p = procs([binary("Tavik-Log"), "--url=127.0.0.1", f"--scanport={port}"], cwd=tmp_path, env=ENV, name="log")
        p.wait_for("connection refused", stream="stderr")
        p.signal(signal.SIGTERM)
        assert p.wait(10) == 0, p.stderr()
    finally:
        s.close()


def test_file_that_cannot_be_opened_is_counted_and_filing_goes_on(procs, tmp_path, server):
    (tmp_path / "log" / DAY / "anchor" / "line1-03.csv").mkdir(parents=True)
    p = feed(procs, tmp_path, server, rec() + rec(T0 + 1, anchor="line1-01"))
    log = tmp_path / "log" / DAY
    assert (log / "mac" / "d39adeeb21f7.csv").read_bytes() == SCAN_HEADER + rec() + rec(T0 + 1, anchor="line1-01")
    assert (log / "anchor" / "line1-01.csv").read_bytes() == SCAN_HEADER + rec(T0 + 1, anchor="line1-01")
    assert f"open ./log/{DAY}/anchor/line1-03.csv: is a directory" in p.stderr()
    assert lost_counts(p.stderr()) == [(1, 1)], p.stderr()


# Ways to run out of room for the files: each record a new address on a
# volume with few inodes (the anchor file still has space), a volume with
# little space, a limit on the file size.
FULL = {
    "inodes": dict(mount="size=8m,nr_inodes=64", records=[rec(T0 + i, mac=addr(i)) for i in range(300)]),
    "space": dict(mount="size=64k", records=[rec(T0 + i, rssi=str(-40 - i % 60)) for i in range(3000)]),
    "file size": dict(fsize=16384, records=[rec(T0 + i, rssi=str(-40 - i % 60)) for i in range(1000)]),
}


@pytest.mark.parametrize("case", FULL)
def test_full_volume_counts_lost_records_and_goes_on(procs, tmp_path, server, volume, case):
    c = FULL[case]
    data = volume(c["mount"]).name if "mount" in c else "."
    limit = None
    if "fsize" in c:
        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (c["fsize"], c["fsize"]))
    records = c["records"]
    began = time.monotonic()
    p = procs([binary("Tavik-Log"), "--url=127.0.0.1", f"--scanport={server.port}", f"--datapath={data}"],
              cwd=tmp_path, env=ENV, name="log", preexec_fn=limit)
    server.accept()
    server.conn.sendall(b"".join(records))
    server.conn.close()
    assert p.wait(60) == 0, p.stderr()
    elapsed = time.monotonic() - began
    log = tmp_path / data / "log" / DAY
    filed = 0
    for f in [*(log / "anchor").iterdir(), *(log / "mac").iterdir()]:
        got = lines_of(f)
        # Whole records, in the order sent: a partly written one was taken back.
        assert got == [r for r in records if r in set(got)], f
        filed += len(got)
    if case == "inodes":
        assert lines_of(log / "anchor" / "line1-03.csv") == records
    lost = lost_counts(p.stderr())
    assert lost and 0 < filed < 2 * len(records), p.stderr()
    # Every record missing from a file is counted; the count is never silent.
    assert sum(n for n, _ in lost) == lost[-1][1] == 2 * len(records) - filed, p.stderr()
    # At most a line every five seconds, and one at the end.
    assert len(lost) <= 2 + math.ceil(elapsed / 5), p.stderr()


def test_out_of_descriptors_counts_lost_records_and_recovers(procs, tmp_path, server):
    p = start(procs, tmp_path, server)
    mac = tmp_path / "log" / DAY / "mac" / "d39adeeb21f7.csv"
    server.conn.sendall(rec())
    wait_file(mac, SCAN_HEADER + rec())
    pid = p.p.pid
    soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (len(os.listdir(f"/proc/{pid}/fd")), hard))
    try:
        server.conn.sendall(b"".join(rec(T0 + 1 + i) for i in range(50)))
        p.wait_for("records not written to a file", stream="stderr")
        assert "too many open files" in p.stderr()
    finally:
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
    later = rec(T0 + 100, anchor="line1-09", mac="aa:bb:cc:dd:ee:ff")
    server.conn.sendall(later)
    server.conn.close()
    assert p.wait(20) == 0, p.stderr()
    log = tmp_path / "log" / DAY
    assert (log / "anchor" / "line1-09.csv").read_bytes() == SCAN_HEADER + later
    filed = len(lines_of(mac)) + len(lines_of(log / "anchor" / "line1-03.csv")) - 2
    lost = lost_counts(p.stderr())
    assert sum(n for n, _ in lost) == lost[-1][1] == 2 * 50 - filed, p.stderr()


def test_anchor_only_files_one_file_per_anchor(procs, tmp_path, server):
    records = [rec(T0 + i, anchor=f"line1-{i % 3 + 1:02d}", mac=addr(i), m=sensor() if i % 50 == 0 else "4c000215")
               for i in range(300)]
    p = feed(procs, tmp_path, server, b"".join(records), "--anchoronly")
    log = tmp_path / "log" / DAY
    anchors = [f"line1-{k:02d}" for k in (1, 2, 3)]
    assert files_below(log) == [f"anchor/{a}.csv" for a in anchors] + [f"quib/{a}.csv" for a in anchors]
    assert not (log / "mac").exists()
    for k, a in enumerate(anchors):
        assert (log / "anchor" / f"{a}.csv").read_bytes() == SCAN_HEADER + b"".join(records[k::3])
        want = b"".join(f"{T0 + i},{a},{addr(i)},-67,0.84,3,Temp,25.00,CEL\n".encode()
                        for i in range(k, 300, 3) if i % 50 == 0)
        assert (log / "quib" / f"{a}.csv").read_bytes() == QUIB_HEADER + want
    assert p.stdout().count(QUIB_HEADER.decode()) == 3
    assert "not written" not in p.stderr()


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_signal_ends_stream_and_keeps_whole_lines(procs, tmp_path, server, sig):
    p = start(procs, tmp_path, server)
    records = [rec(T0 + i, rssi=str(-40 - i % 60)) for i in range(1000)]
    server.conn.sendall(b"".join(records))
    mac = tmp_path / "log" / DAY / "mac" / "d39adeeb21f7.csv"
    deadline = time.monotonic() + 10
    while not mac.exists() and time.monotonic() < deadline:
        time.sleep(0.02)
    p.signal(sig)  # the connection stays open: only the signal ends the stream
    assert p.wait(10) == 0, p.stderr()
    got = mac.read_bytes()
    assert got.startswith(SCAN_HEADER)
    body = got[len(SCAN_HEADER):]
    # Whatever was received is filed as whole records, in order.
    n = body.count(b"\n")
    assert n >= 1 and body == b"".join(records[:n])
