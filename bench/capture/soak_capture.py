#!/usr/bin/python3
"""Capture soak: one line of --anchors simulated anchors flooding --rate
reports/s in all into a gateway, one anchor capturing everything (reports
too) into a small ring that wraps over and over, a live client reading the
pcap stream all along, and a btsnoop download every --download-every
seconds, for --seconds. A scan-port client drains the records meanwhile.

Prints a row every --every seconds (gateway resident and private memory,
threads, descriptors, the capture's packets/held/used/overwritten/busy drops
and live clients, the live stream's packets and bytes, scan records), then
start and end figures, and checks:
  - the ring's bound held in every status and every download;
  - the live client was never dropped and its stream is whole pcap framing;
  - the gateway's memory is flat (end vs. the first row after warm-up,
    within --slack-kb), threads and descriptors are back at their figures
    from before the capture once it stops;
  - tshark reads the last download (-V, no warnings) and the live stream
    file, and a second live client piped into `tshark -i -` shows packets.
Exits with 1 when a check failed.

usage: soak_capture.py [--build DIR] [--seconds S] [--rate R] [--anchors N] [--size BYTES]
                       [--keep DIR] [--gateway-cpus LIST]
The build directory defaults to $TAVIK_BUILD or ./build.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

PAGE = os.sysconf("SC_PAGE_SIZE")


def free_ports(n):
    out, socks = [], []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
        out.append(s.getsockname()[1])
    for s in socks:
        s.close()
    return out


class Proc:
    def __init__(self, args, cwd, name, env=None):
        self.path = os.path.join(cwd, name + ".stdout")
        self.errpath = os.path.join(cwd, name + ".stderr")
        self.out = open(self.path, "wb")
        self.err = open(self.errpath, "wb")
        self.p = subprocess.Popen(args, cwd=cwd, stdout=self.out, stderr=self.err, stdin=subprocess.DEVNULL,
                                  env={**os.environ, **(env or {})})

    def text(self, err=False):
        with open(self.errpath if err else self.path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, what, timeout=120):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            t = self.text()
            if what in t:
                return t
            if self.p.poll() is not None:
                break
            time.sleep(0.05)
        sys.exit(f"no {what!r} from {self.p.args[0]}:\n{self.text()[-2000:]}")

    def figures(self):
        f = {}
        with open(f"/proc/{self.p.pid}/status") as st:
            for line in st:
                k, _, v = line.partition(":")
                if k in ("VmRSS", "RssAnon", "Threads"):
                    f[k] = int(v.split()[0])
        f["fds"] = len(os.listdir(f"/proc/{self.p.pid}/fd"))
        return f

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGINT)
            try:
                self.p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.out.close()
        self.err.close()


class Drain(threading.Thread):
    """Reads the scan port and counts record lines."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.lines = 0
        self.done = False
        self.start()

    def run(self):
        try:
            while not self.done:
                b = self.sock.recv(1 << 16)
                if not b:
                    return
                self.lines += b.count(b"\n")
        except OSError:
            pass


class Live(threading.Thread):
    """Reads a live capture into a file and follows its pcap framing."""

    def __init__(self, port, anchor, path):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.sock.sendall(f"GET /Anchor/{anchor}/Capture/live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        self.file = open(path, "wb")
        self.packets = 0
        self.bytes = 0
        self.error = None
        self.ended = False
        self.last_ts = 0
        self.start()

    def run(self):
        buf = b""
        head = True
        header = True
        try:
            while True:
                b = self.sock.recv(1 << 16)
                if not b:
                    self.ended = True
                    return
                buf += b
                if head:
                    i = buf.find(b"\r\n\r\n")
                    if i < 0:
                        continue
                    status = buf[:buf.find(b"\r\n")]
                    if b" 200 " not in status:
                        self.error = f"live: {status!r}"
                        return
                    buf = buf[i + 4:]
                    head = False
                if header:
                    if len(buf) < 24:
                        continue
                    magic, _, _, _, _, _, link = struct.unpack("<IHHiIII", buf[:24])
                    if magic != 0xA1B2C3D4 or link != 201:
                        self.error = f"live: pcap header {buf[:24].hex()}"
                        return
                    self.file.write(buf[:24])
                    self.bytes += 24
                    buf = buf[24:]
                    header = False
                # Whole records only, each checked as it comes.
                off = 0
                while len(buf) - off >= 16:
                    sec, usec, incl, orig = struct.unpack_from("<IIII", buf, off)
                    if incl != orig or incl < 5 or incl > 4 + 1 + 4 + 65535 or usec >= 1000000:
                        self.error = f"live: bad record head at byte {self.bytes + off}: {buf[off:off + 16].hex()}"
                        return
                    if len(buf) - off < 16 + incl:
                        break
                    ts = sec * 1000000 + usec
                    if ts + 2000000 < self.last_ts:  # tolerate the clock's small steps, not reordering
                        self.error = f"live: time went back {self.last_ts - ts} us"
                        return
                    self.last_ts = max(self.last_ts, ts)
                    off += 16 + incl
                    self.packets += 1
                self.file.write(buf[:off])
                self.bytes += off
                buf = buf[off:]
        except OSError as e:
            self.error = f"live: {e}"
        finally:
            self.file.flush()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.join(timeout=60)
        self.file.close()


def http(method, url, timeout=60):
    req = urllib.request.Request(url, method=method)
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return r.read()


def tshark_errors(stderr):
    """tshark's stderr without its note about running as root."""
    return "\n".join(ln for ln in stderr.decode("utf-8", "replace").splitlines()
                     if ln.strip() and "could be dangerous" not in ln)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("TAVIK_BUILD", "build"))
    ap.add_argument("--seconds", type=float, default=3600)
    ap.add_argument("--rate", type=float, default=20000, help="reports/s over all anchors")
    ap.add_argument("--anchors", type=int, default=20)
    ap.add_argument("--size", type=int, default=1 << 20, help="ring bytes")
    ap.add_argument("--every", type=float, default=60)
    ap.add_argument("--download-every", type=float, default=600)
    ap.add_argument("--slack-kb", type=int, default=4096)
    ap.add_argument("--keep", help="work directory to keep (default: a temporary one)")
    ap.add_argument("--gateway-cpus", help="taskset list for the gateway")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    tshark = shutil.which("tshark")
    work = a.keep or tempfile.mkdtemp(prefix="soak-capture-")
    os.makedirs(work, exist_ok=True)
    procs = []
    failures = []

    sim = Proc([os.path.join(build, "apps/tavik-sim/Tavik-Sim"), "--anchors", str(a.anchors), "--tcp-port", "0",
                "--udp-port", "-1", "--flood-rate", str(a.rate / a.anchors)], work, "sim")
    procs.append(sim)
    port = int(re.search(r"tcp port (\d+)", sim.wait_for("udp port ")).group(1))
    hport, gport, sport, eport = free_ports(4)
    with open(os.path.join(work, "Tavik-Server.yaml"), "w") as f:
        f.write(f"server:\n  verbose: false\n  httpport: {hport}\n  grpcport: {gport}\n  scanport: {sport}\n"
                f"  errorport: {eport}\nLines:\n  line1:\n    enabled: true\n    url: 127.0.0.1:{port}\n"
                f"    anchors: {a.anchors}\n    scan: true\n")
    wrap = ["taskset", "-c", a.gateway_cpus] if a.gateway_cpus else []
    gw = Proc([*wrap, os.path.join(build, "apps/tavik-server/Tavik-Server")], work, "gateway",
              env={"TAVIK_CONFIG_PAUSE_MS": "0"})
    procs.append(gw)
    base = f"http://127.0.0.1:{hport}"
    anchor = "line1-1"
    try:
        gw.wait_for("\nLines brought up\n", timeout=180)
        drain = Drain(sport)
        time.sleep(5)  # the flood settles before the baseline
        before = gw.figures()
        http("PUT", f"{base}/Anchor/{anchor}/Capture/on?adv=true&size={a.size}")
        live = Live(hport, anchor, os.path.join(work, "live.pcap"))
        deadline = time.monotonic() + 60
        while json.loads(http("GET", f"{base}/status"))["lines"][0]["anchors"][0]["capture"]["liveClients"] != 1:
            if time.monotonic() > deadline or live.error:
                sys.exit(f"the live client never joined: {live.error}")
            time.sleep(0.05)
        t0 = time.monotonic()
        warm = None
        rows = []
        next_row = t0
        next_dl = t0 + a.download_every
        downloads = 0
        last_dl = None
        print(f"{'t/s':>6} {'rssKiB':>8} {'privKiB':>8} {'thr':>4} {'fds':>4} {'packets':>10} {'held':>7} "
              f"{'usedB':>8} {'overwrit':>10} {'busy':>6} {'live':>4} {'livePkts':>10} {'liveMB':>8} "
              f"{'records':>10}", flush=True)
        while True:
            now = time.monotonic()
            if now >= next_row or now - t0 >= a.seconds:
                st = json.loads(http("GET", f"{base}/status"))["lines"][0]["anchors"][0]["capture"]
                fg = gw.figures()
                rows.append((now - t0, fg, st))
                if warm is None and now - t0 >= min(300, a.seconds / 4):
                    warm = fg
                print(f"{now - t0:6.0f} {fg['VmRSS']:8d} {fg['RssAnon']:8d} {fg['Threads']:4d} {fg['fds']:4d} "
                      f"{st['packets']:10d} {st['held']:7d} {st['used']:8d} {st['overwritten']:10d} "
                      f"{st['busyDrops']:6d} {st['liveClients']:4d} {live.packets:10d} {live.bytes / 1e6:8.1f} "
                      f"{drain.lines:10d}", flush=True)
                if st["used"] > st["size"] or st["size"] != a.size:
                    failures.append(f"ring over its bound: {st}")
                if st["liveClients"] != 1:
                    failures.append(f"live clients {st['liveClients']} at {now - t0:.0f}s")
                next_row += a.every
            if now >= next_dl or now - t0 >= a.seconds:
                snap = http("GET", f"{base}/Anchor/{anchor}/Capture")
                downloads += 1
                last_dl = os.path.join(work, "ring.btsnoop")
                with open(last_dl, "wb") as f:
                    f.write(snap)
                if len(snap) > 16 + a.size or snap[:8] != b"btsnoop\0":
                    failures.append(f"download of {len(snap)} bytes, head {snap[:16].hex()}")
                next_dl += a.download_every
            if live.error or live.ended:
                failures.append(live.error or "live stream ended")
                break
            if gw.p.poll() is not None or sim.p.poll() is not None:
                failures.append("a program ended")
                break
            if now - t0 >= a.seconds:
                break
            time.sleep(min(1.0, max(0.05, min(next_row, next_dl) - time.monotonic())))
        end_st = rows[-1][2]
        end_fg = rows[-1][1]

        # A second live client straight into tshark: packets shown while the capture runs.
        shown = None
        if tshark:
            c = socket.create_connection(("127.0.0.1", hport), timeout=60)
            c.sendall(f"GET /Anchor/{anchor}/Capture/live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            f = c.makefile("rb")
            while f.readline() not in (b"\r\n", b""):
                pass
            ts = subprocess.run([tshark, "-i", "-", "-c", "500", "-q", "-z", "io,stat,0"], stdin=f,
                                capture_output=True, timeout=300)
            c.close()
            m = re.search(r"\|\s*0\.0+\s*<>\s*\S+\s*\|\s*(\d+)\s*\|", ts.stdout.decode())
            shown = int(m.group(1)) if m else None
            if ts.returncode != 0 or shown != 500:
                failures.append(f"tshark on a live pipe: rc {ts.returncode}, {shown} frames: "
                                f"{ts.stderr.decode()[-500:]}")

        live.close()
        http("PUT", f"{base}/Anchor/{anchor}/Capture/off")
        drain.done = True
        # Threads and descriptors back at their figures from before the capture.
        deadline = time.monotonic() + 60
        while True:
            after = gw.figures()
            if after["Threads"] <= before["Threads"] and after["fds"] <= before["fds"] or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        if after["Threads"] > before["Threads"] or after["fds"] > before["fds"]:
            failures.append(f"not back at threads/fds {before} after the capture stopped: {after}")
        if warm and end_fg["VmRSS"] > warm["VmRSS"] + a.slack_kb:
            failures.append(f"memory grew: {warm['VmRSS']} KiB after warm-up, {end_fg['VmRSS']} KiB at the end")
        lost = gw.text(err=True).count("live capture: dropped a client")
        if lost:
            failures.append(f"the gateway dropped {lost} live client(s)")
        wraps = gw.text(err=True).count("capture ring of")

        print()
        print(f"ran {rows[-1][0]:.0f} s at {a.rate:.0f} reports/s over {a.anchors} anchors; "
              f"{anchor} captured with reports, ring {a.size} bytes")
        print(f"gateway before capture: rss {before['VmRSS']} KiB, private {before['RssAnon']} KiB, "
              f"threads {before['Threads']}, fds {before['fds']}")
        if warm:
            print(f"gateway after warm-up:  rss {warm['VmRSS']} KiB, private {warm['RssAnon']} KiB, "
                  f"threads {warm['Threads']}, fds {warm['fds']}")
        print(f"gateway at the end:     rss {end_fg['VmRSS']} KiB, private {end_fg['RssAnon']} KiB, "
              f"threads {end_fg['Threads']}, fds {end_fg['fds']}")
        print(f"gateway capture off:    rss {after['VmRSS']} KiB, private {after['RssAnon']} KiB, "
              f"threads {after['Threads']}, fds {after['fds']}")
        print(f"capture: {end_st['packets']} packets taken, {end_st['held']} held in {end_st['used']} of "
              f"{end_st['size']} bytes, {end_st['overwritten']} overwritten, {end_st['busyDrops']} dropped busy; "
              f"first-wrap log lines {wraps}")
        print(f"live stream: {live.packets} packets, {live.bytes} bytes, framing whole; scan records {drain.lines}")
        print(f"downloads: {downloads}")

        if tshark:
            r = subprocess.run([tshark, "-r", last_dl, "-V"], capture_output=True, timeout=1800)
            frames = r.stdout.count(b"\nFrame ") + r.stdout.startswith(b"Frame ")
            warn = [ln for ln in r.stdout.decode("utf-8", "replace").splitlines()
                    if "Expert Info (Warning" in ln or "Malformed" in ln]
            print(f"tshark -r ring.btsnoop -V: rc {r.returncode}, {frames} frames, {len(warn)} warnings"
                  f"{'' if not tshark_errors(r.stderr) else ', stderr: ' + tshark_errors(r.stderr)[-300:]}")
            if r.returncode != 0 or frames == 0 or warn or tshark_errors(r.stderr):
                failures.append(f"tshark on the download: {warn[:3]}")
            r = subprocess.run([tshark, "-r", os.path.join(work, "live.pcap"), "-q", "-z", "io,stat,0"],
                               capture_output=True, timeout=3600)
            m = re.search(r"\|\s*0\.0+\s*<>\s*\S+\s*\|\s*(\d+)\s*\|", r.stdout.decode())
            n = int(m.group(1)) if m else None
            print(f"tshark -r live.pcap: rc {r.returncode}, {n} frames (the client counted {live.packets})"
                  f"{'' if not tshark_errors(r.stderr) else ', stderr: ' + tshark_errors(r.stderr)[-300:]}")
            if r.returncode != 0 or n != live.packets:
                failures.append("tshark on the live stream file")
            print(f"tshark -i - on a second live client: {shown} frames")
        else:
            print("tshark not installed: files not checked")
    finally:
        for p in reversed(procs):
            p.stop()
    for f in failures:
        print("FAIL:", f)
    print("work directory:", work)
    if not a.keep and not failures:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
