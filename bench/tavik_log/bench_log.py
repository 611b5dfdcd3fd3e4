#!/usr/bin/python3
"""Feeds Tavik-Log a recorded-style stream of scan records over loopback TCP
and prints records filed per second and CPU time per record.

usage: bench_log.py [--binary PATH] [--records N] [--devices N] [--dir DIR] [--keep]
The binary defaults to $TAVIK_BUILD/apps/tavik-log/Tavik-Log (TAVIK_BUILD
defaults to ./build). The file tree is written below a fresh temporary
directory (or below --dir, to measure a particular file system).
"""
import argparse
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

T0 = 1709640000000


def sensor(unit, name, value):
    return ("7b0103" + unit + "0" * 16 + name.encode().ljust(10, b"\0").hex()
            + struct.pack("<f", value).hex())


def stream(n, devices, seed=1):
    """Scan records as a gateway with two lines of ten anchors sends them: a
    mix of beacons, named peripherals with services and sensor tags, about
    20,000 advertisements a second of recorded time."""
    rnd = random.Random(seed)
    devs = []
    for i in range(devices):
        mac = ":".join(f"{rnd.randrange(256):02x}" for _ in range(6))
        kind = rnd.random()
        if kind < 0.1:
            devs.append((mac, "N", lambda: sensor(rnd.choice(("55", "48")), "Tag", rnd.uniform(-10, 40)),
                         "[]", "[]", "Tag"))
        elif kind < 0.5:
            devs.append((mac, "N", lambda: "4c000215" + "e2c56db5dffb48d2b060d0f5a71096e0" + "00010002c5",
                         "[]", "[]", ""))
        else:
            devs.append((mac, "C", lambda: "590002" + f"{rnd.randrange(1 << 16):04x}", "[180f 1809]",
                         "[{31383066 64}]", f"Sensor-{i}"))
    out = []
    for k in range(n):
        mac, conn, mdata, svcs, sdata, name = devs[rnd.randrange(devices)]
        line, anchor = rnd.randrange(1, 3), rnd.randrange(1, 11)
        out.append(f"{T0 + k // 20},line{line}-{anchor:02d},{mac},{rnd.randrange(-100, -40):3d},{conn},"
                   f"{mdata()},{svcs},{sdata},[],[],{rnd.choice((0, 4, -8))},{name}\n")
    return "".join(out).encode()


def records_in(work, family):
    """Lines below the header of every file of one family."""
    n = 0
    for root, _, files in os.walk(os.path.join(work, "log")):
        if os.path.basename(root) == family:
            for f in files:
                with open(os.path.join(root, f), "rb") as fh:
                    n += sum(1 for _ in fh) - 1
    return n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(os.environ.get("TAVIK_BUILD", "build"),
                                                     "apps/tavik-log/Tavik-Log"))
    ap.add_argument("--records", type=int, default=200000)
    ap.add_argument("--devices", type=int, default=500)
    ap.add_argument("--dir", default=None)
    ap.add_argument("--keep", action="store_true", help="keep the written file tree")
    a = ap.parse_args()

    data = stream(a.records, a.devices)
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    port = srv.getsockname()[1]
    work = tempfile.mkdtemp(prefix="tavik_log_bench_", dir=a.dir)
    with open(os.devnull, "wb") as null, open(os.path.join(work, "stderr"), "wb") as err:
        p = subprocess.Popen([os.path.abspath(a.binary), "--url=127.0.0.1", f"--scanport={port}",
                              "--verbose=false"], cwd=work, stdout=null, stderr=err, env={**os.environ, "TZ": "UTC"})
        conn, _ = srv.accept()
        start = time.monotonic()
        conn.sendall(data)
        conn.close()
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.monotonic() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit(f"Tavik-Log ended with status {p.returncode}; see {work}/stderr")
    filed, quib = records_in(work, "anchor"), records_in(work, "quib")
    cpu = ru.ru_utime + ru.ru_stime
    print(f"records sent        {a.records}")
    print(f"records filed       {filed}  (quib records {quib})")
    print(f"wall time           {wall:.3f} s")
    print(f"records/s           {filed / wall:,.0f}")
    print(f"cpu per record      {cpu / filed * 1e6:.1f} us  (user {ru.ru_utime / filed * 1e6:.1f}, "
          f"sys {ru.ru_stime / filed * 1e6:.1f})")
    if a.keep:
        print(f"files in            {work}")
    else:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
