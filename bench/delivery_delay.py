#!/usr/bin/env python3
"""Delay from a record's arrival at the collector to its object in the
bucket, at service tier 4 (minute files, compression and upload every
60 s). Two simulated PBXs (telnet and serial) print one record a second
each; the bucket is listed every second and each object's first sighting
is matched with the send time of every record it holds.

Usage: python3 bench/delivery_delay.py [--minutes 6]
"""
import argparse
import os
import re
import statistics
import time
import zlib
from datetime import datetime

import benchlib

RECORD = re.compile(rb"^(\d\d)/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) .* (C\d)-(\d{8})\r?$", re.M)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=6)
    args = ap.parse_args()
    w = benchlib.World()
    w.base_settings()
    w.add_pbx(1, telnet=True, rate=1)
    w.add_pbx(2, telnet=False, rate=1)
    w.start_collector()
    first_seen = {}
    end = time.time() + args.minutes * 60
    while time.time() < end:
        out = w.aws("s3api", "list-objects-v2", "--bucket", benchlib.BUCKET, "--query", "Contents[].Key",
                    "--output", "text").split()
        now = time.time()
        for k in out:
            if k != "None" and k not in first_seen:
                first_seen[k] = now
        time.sleep(max(0.0, 1 - (time.time() - now)))
    delays = []
    dl = os.path.join(w.dir, "objects")
    os.makedirs(dl)
    w.aws("s3", "sync", f"s3://{benchlib.BUCKET}", dl, "--no-progress")
    for key, seen in first_seen.items():
        data = zlib.decompress(open(os.path.join(dl, key), "rb").read())
        for m in RECORD.finditer(data):
            mo, d, y, hh, mm, ss = (int(x) for x in m.groups()[:6])
            sent = datetime(2000 + y, mo, d, hh, mm, ss).timestamp()  # local time, as pbxsim prints it
            delays.append(seen - sent)
    if not delays:
        raise SystemExit("no records reached the bucket; see " + w.dir)
    delays.sort()
    q = lambda p: delays[min(len(delays) - 1, int(p * len(delays)))]
    print(f"machine: {benchlib.machine()}")
    print(f"{len(delays)} records in {len(first_seen)} objects over {args.minutes:g} minutes, tier 4")
    print(f"delay record -> object in bucket: min {delays[0]:.0f} s, median {statistics.median(delays):.0f} s, "
          f"p95 {q(0.95):.0f} s, max {delays[-1]:.0f} s (record times have 1 s resolution, listing every 1 s)")


if __name__ == "__main__":
    main()
