#!/usr/bin/env python3
"""Resident memory of the collector while one telnet channel is flooded:
a loopback PBX sends call-record text without pause (or at a fixed rate)
for the given time. Samples the collector's resident memory every second
and checks the channel's raw files while they grow: end to end, in minute
order, they must hold every byte sent, once and in order. What is checked
leaves the disk (a closed file is deleted, the current one has its checked
part punched out), so the flood needs little disk space however long it
runs.

Compression and upload are off (service tier 0): the figure is the
capture's own, and the raw files stay for the check.

Usage: python3 bench/flood.py [--minutes 10] [--rate MBPS]
  --rate 0 (the default) sends as fast as the collector takes it.
Exit status 1 when a byte is missing, repeated or out of place.
"""
import argparse
import ctypes
import os
import re
import socket
import threading
import time

import benchlib

BLOCK = 1 << 16
MAX_UNCHECKED = 2 << 30


def block(k):
    """The k-th 64 KiB of the stream: numbered call records, CR LF."""
    head = b"%012d" % k
    line = head + b" 01/05 10:05 00:01:07 4711 0123456789 T001 incoming trunk call\r\n"
    return (line * (BLOCK // len(line) + 1))[:BLOCK]


class Flood:
    """A loopback telnet PBX that sends blocks to the collector once it connects."""

    def __init__(self, rate, unchecked):
        self.rate = rate * 1e6
        self.unchecked = unchecked  # bytes on disk the check has not read yet
        self.sent = 0
        self.stop = threading.Event()
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.port = self.server.getsockname()[1]
        self.started = threading.Event()
        self.waits = 0
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        conn, _ = self.server.accept()
        # The login (CR LF twice) is all the collector sends; let it go unread.
        self.started.set()
        begin = time.monotonic()
        k = 0
        while not self.stop.is_set():
            conn.sendall(block(k))
            k += 1
            self.sent += BLOCK
            if self.rate:
                ahead = self.sent / self.rate - (time.monotonic() - begin)
                if ahead > 0:
                    time.sleep(ahead)
            # The check must keep up, or the disk fills with the flood.
            while self.unchecked() > MAX_UNCHECKED and not self.stop.is_set():
                self.waits += 1
                time.sleep(0.1)
        self.seconds = time.monotonic() - begin
        self.conn = conn  # kept open: the collector must not see the peer go


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


NAME = re.compile(r"^PBX1-(\d{8})(\d+)(?:-(\d+))?\.log$")


def raw_files(raw_dir):
    """Channel 1's raw files in the order of their minutes."""
    keyed = []
    for name in os.listdir(raw_dir):
        m = NAME.match(name)
        if m:
            keyed.append(((m.group(1), int(m.group(2)), int(m.group(3) or 1)), os.path.join(raw_dir, name)))
    return [path for _, path in sorted(keyed)]


LIBC = ctypes.CDLL(None, use_errno=True)
LIBC.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_longlong, ctypes.c_longlong]
PUNCH_HOLE = 0x01 | 0x02  # FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE


class Checker:
    """Compares the raw files, in minute order and as they grow, with the stream."""

    def __init__(self):
        self.k, self.pending, self.bytes, self.files, self.ok = 0, b"", 0, 0, True
        self.path, self.offset = None, 0

    def poll(self, raw_dir, final=False):
        files = raw_files(raw_dir)
        for i, path in enumerate(files):
            if path != self.path:
                self.path, self.offset = path, 0
                self.files += 1
            self.read_on()
            # A file with a newer one after it is closed: every byte was in it.
            if i < len(files) - 1 or final:
                os.remove(path)
                self.path = None

    def read_on(self):
        with open(self.path, "r+b") as f:
            f.seek(self.offset)
            while self.ok:
                piece = f.read(1 << 22)
                if not piece:
                    break
                self.offset += len(piece)
                self.bytes += len(piece)
                self.pending += piece
                while self.ok and len(self.pending) >= BLOCK:
                    if self.pending[:BLOCK] != block(self.k):
                        print(f"differs in block {self.k} ({os.path.basename(self.path)})")
                        self.ok = False
                    self.pending = self.pending[BLOCK:]
                    self.k += 1
            # The checked part of the file leaves the disk; the file keeps its size.
            LIBC.fallocate(f.fileno(), PUNCH_HOLE, 0, self.offset & ~0xFFFFF)

    def whole(self, total):
        return (self.ok and self.bytes == total and
                self.pending == block(self.k)[:len(self.pending)])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--rate", type=float, default=0, help="MB/s; 0: as fast as the collector takes it")
    args = ap.parse_args()
    w = benchlib.World()
    w.base_settings()
    w.set("PackageLevel", 0)  # no compression or upload: the raw files stay for the check
    raw_dir = os.path.join(w.app, "Log/Raw")
    checker = Checker()
    flood = Flood(args.rate, lambda: flood.sent - checker.bytes)
    for k, v in {"PBXEnable1": 1, "PBXType1": 101, "ConType1": 1, "ConIP1": "127.0.0.1", "ConPort1": flood.port,
                 "ConUser1": "", "ConPassword1": ""}.items():
        w.set(k, v)
    p = w.start_collector()
    benchlib.wait_for(flood.started.is_set, 30, "the collector's connection")
    rss0 = rss_kib(p.pid)
    start = time.monotonic()
    per_minute = {}
    done = threading.Event()

    def sample():
        while not done.wait(1):
            minute = int((time.monotonic() - start) // 60)
            per_minute[minute] = max(per_minute.get(minute, 0), rss_kib(p.pid))

    sampler = threading.Thread(target=sample)
    sampler.start()
    threading.Timer(args.minutes * 60, flood.stop.set).start()
    while not flood.stop.is_set():
        time.sleep(0.2)
        checker.poll(raw_dir)
    benchlib.wait_for(lambda: hasattr(flood, "seconds"), 30, "the sender to stop")
    total = flood.sent
    elapsed = flood.seconds

    def caught_up():
        checker.poll(raw_dir)
        return checker.bytes >= total or not checker.ok

    benchlib.wait_for(caught_up, 120, "the raw files to hold every byte sent")
    done.set()
    sampler.join()
    checker.poll(raw_dir, final=True)
    ok = checker.whole(total)
    peak = max([rss0, *per_minute.values()])
    print(f"machine: {benchlib.machine()}")
    print(f"one telnet channel flooded for {elapsed:.0f} s at "
          f"{'full speed' if not args.rate else f'{args.rate:g} MB/s'}: {total / 1e6:.1f} MB sent, "
          f"{total / elapsed / 1e6:.1f} MB/s")
    print(f"resident memory: {rss0} KiB at start, {peak} KiB peak")
    print("peak per minute (KiB): " + ", ".join(str(per_minute[m]) for m in sorted(per_minute)))
    print(f"raw files: {checker.files}, {checker.bytes} bytes; every byte sent, once and in order: "
          f"{'yes' if ok else 'NO'}")
    lines = w.activity_log()
    for word in ("Error", "Lost", "Waiting"):
        if word in lines:
            print(f"note: the activity log has '{word}' lines")
    raise SystemExit(0 if ok else 1)


if __name__ == "__main__":
    main()
