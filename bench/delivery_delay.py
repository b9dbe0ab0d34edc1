#!/usr/bin/env python3
"""Delay from a record's printing by its PBX to its object in the bucket, at
service tier 4 (minute files, compression and upload every 60 s). Two
simulated PBXs (telnet and serial) print one record a second each for the
given time and then stop; the collector runs on until their last minute has
been delivered. Every record sent must be in the bucket; its delay is the
object's LastModified (the storage's time of the upload) minus the time
printed in the record. Both have 1 s resolution.

Usage: python3 bench/delivery_delay.py [--minutes 6] [--bound 75]
Exit status 1 when a record is missing or the 99th percentile exceeds the bound.
"""
import argparse
import json
import os
import re
import statistics
import time
import zlib
from datetime import datetime

import benchlib

RECORD = re.compile(rb"^(\d\d)/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) .* (C\d-\d{8})\r?$", re.M)


def records(data):
    """(tag and sequence, printing time) of each record in `data`."""
    for m in RECORD.finditer(data):
        mo, d, y, hh, mm, ss = (int(x) for x in m.groups()[:6])
        yield m.group(7), datetime(2000 + y, mo, d, hh, mm, ss).timestamp()  # local time, as pbxsim prints it


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=6)
    ap.add_argument("--bound", type=float, default=75, help="seconds the 99th percentile must stay within")
    args = ap.parse_args()
    w = benchlib.World()
    w.base_settings()
    dirs = [w.add_pbx(1, telnet=True, rate=1), w.add_pbx(2, telnet=False, rate=1)]
    w.start_collector()
    time.sleep(args.minutes * 60)
    for p in w.pbxsims.values():
        p.terminate()
        p.wait(10)
    # The last minute with records closes at the next minute boundary and
    # goes out with it; give that tick ample time.
    time.sleep(60 - time.time() % 60 + 20)

    sent = {}
    for d in dirs:
        sent.update(records(open(os.path.join(d, "sent.bin"), "rb").read()))
    listing = json.loads(w.aws("s3api", "list-objects-v2", "--bucket", benchlib.BUCKET, "--output", "json") or "{}")
    stored = {o["Key"]: datetime.fromisoformat(o["LastModified"].replace("Z", "+00:00")).timestamp()
              for o in listing.get("Contents", [])}
    dl = os.path.join(w.dir, "objects")
    os.makedirs(dl)
    w.aws("s3", "sync", f"s3://{benchlib.BUCKET}", dl, "--no-progress")
    delays = {}
    for key, at in stored.items():
        for rec, printed in records(zlib.decompress(open(os.path.join(dl, key), "rb").read())):
            delays[rec] = at - printed
    missing = sorted(set(sent) - set(delays))
    if not delays:
        raise SystemExit("no records reached the bucket; see " + w.dir)
    d = sorted(delays.values())
    q = lambda p: d[min(len(d) - 1, int(p * len(d)))]
    print(f"machine: {benchlib.machine()}")
    print(f"{len(sent)} records sent over {args.minutes:g} minutes, {len(delays)} in {len(stored)} objects, "
          f"{len(missing)} missing; tier 4")
    print(f"delay record printed -> object in bucket: min {d[0]:.0f} s, median {statistics.median(d):.0f} s, "
          f"p95 {q(0.95):.0f} s, p99 {q(0.99):.0f} s, max {d[-1]:.0f} s (1 s resolution)")
    ok = not missing and q(0.99) <= args.bound
    print(f"p99 within {args.bound:g} s and every record delivered: {'yes' if ok else 'NO'}")
    if missing:
        print("first missing: " + ", ".join(m.decode() for m in missing[:5]))
    raise SystemExit(0 if ok else 1)


if __name__ == "__main__":
    main()
