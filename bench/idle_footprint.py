#!/usr/bin/env python3
"""Idle footprint of the collector with eight open channels (four telnet,
four serial on pseudo-terminals) that print nothing: resident memory and
CPU time over a minute, upload and compression ticks included.

Each PBX prints one record when the collector connects; those go out with
the first upload tick. The collector is started just after a minute
boundary, so that tick falls about a minute later: resident memory is
reported both before it (nothing sent yet: the HTTP and TLS libraries are
not loaded) and after it (the steady state of a collector that has sent).

Usage: python3 bench/idle_footprint.py [--seconds 60]
"""
import argparse
import os
import time

import benchlib


def sample(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime + stime
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return ticks, rss, threads


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=60)
    args = ap.parse_args()
    w = benchlib.World()
    w.base_settings()
    # One record at connect time, then silence for hours.
    for n in range(1, 9):
        w.add_pbx(n, telnet=n % 2 == 0, rate=0.0001)
    # Start just after a minute boundary: the first upload tick then comes
    # about 58 s later, after the channels have opened.
    time.sleep((61 - time.time() % 60) % 60)
    p = w.start_collector()
    # Start-up: each telnet login takes 8 s.
    benchlib.wait_for(lambda: w.activity_log().count("Connected TCP/IP mode") >= 4 and
                      w.activity_log().count(" Opened (") >= 4, 90, "eight open channels")
    time.sleep(2)
    hz = os.sysconf("SC_CLK_TCK")
    t0, rss0, _ = sample(p.pid)
    start = time.monotonic()
    rss_max = rss0
    threads = 0
    before_upload = []  # samples while nothing has been sent
    while time.monotonic() - start < args.seconds:
        time.sleep(1)
        _, rss, threads = sample(p.pid)
        rss_max = max(rss_max, rss)
        if "Upload Process Start" not in w.activity_log():
            before_upload.append(rss)
    t1, rss1, threads = sample(p.pid)
    elapsed = time.monotonic() - start
    cpu = (t1 - t0) / hz
    print(f"machine: {benchlib.machine()}")
    print(f"eight open channels (4 telnet, 4 serial), idle, {elapsed:.0f} s, service tier 4")
    if before_upload:
        print(f"resident memory before the first upload (nothing sent yet): {max(before_upload)} KiB "
              f"({max(before_upload) / 1024:.1f} MiB) at most over {len(before_upload)} s")
    else:
        print("resident memory before the first upload: not seen (the upload came before the window)")
    print(f"resident memory: {rss0} KiB at start of window, {rss1} KiB at end, {rss_max} KiB peak")
    print(f"threads: {threads}")
    print(f"CPU time: {cpu:.2f} s in {elapsed:.0f} s = {100 * cpu / elapsed:.2f} % of one core")
    lost = w.activity_log().count("Lost")
    if lost:
        print(f"note: {lost} link-loss lines in the activity log")


if __name__ == "__main__":
    main()
