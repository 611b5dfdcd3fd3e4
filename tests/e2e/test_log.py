"""Tavik-Log against a scan server played by the test: files checked byte for byte."""
import os
import signal
import re
import socket
import stat
import struct
import time

import pytest

from conftest import binary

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
])
def test_broken_config_file_ends_with_status_1(procs, tmp_path, content, why):
    (tmp_path / "Tavik-Log.yaml").write_text(content)
    p = procs([binary("Tavik-Log")], cwd=tmp_path, env=ENV, name="log")
    assert p.wait(10) == 1
    assert why in p.stderr()


@pytest.mark.parametrize("args", [["--help"], ["--nosuch=1"], ["--scanport=abc"], ["positional"]])
def test_bad_command_line_exits_2(procs, tmp_path, args):
    p = procs([binary("Tavik-Log"), *args], cwd=tmp_path, env=ENV, name="log")
    assert p.wait(10) == 2
    assert "--datapath" in p.stderr()  # the usage text


def test_no_server_is_status_1(procs, tmp_path):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]  # bound, never listening: refused
    try:
        p = procs([binary("Tavik-Log"), "--url=127.0.0.1", f"--scanport={port}"], cwd=tmp_path, env=ENV, name="log")
        assert p.wait(10) == 1
        assert re.search(rf"^\d{{4}}/\d\d/\d\d \d\d:\d\d:\d\d can't connect to 127\.0\.0\.1:{port}: connection refused",
                         p.stderr(), re.M), p.stderr()
        assert "ScanLog" not in p.stdout()
    finally:
        s.close()


def test_file_that_cannot_be_opened_ends_program(procs, tmp_path, server):
    (tmp_path / "log" / DAY / "anchor" / "line1-03.csv").mkdir(parents=True)
    p = start(procs, tmp_path, server)
    server.conn.sendall(rec())
    assert p.wait(10) == 1
    assert f"open ./log/{DAY}/anchor/line1-03.csv: is a directory" in p.stderr()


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
