#!/usr/bin/env python3
"""Upload throughput: 1000 small compressed files (zlib, as the collector
writes them) go to the loopback S3 server once through the collector's
upload tick and once through the AWS CLI copying the same files to the same
server (with its default 10 parallel requests, and with one at a time).

Usage: python3 bench/upload_throughput.py [--files 1000] [--records 40]
"""
import argparse
import os
import re
import shutil
import subprocess
import time
import zlib

import benchlib


def make_files(gz_dir, files, records):
    os.makedirs(gz_dir, exist_ok=True)
    total = 0
    for i in range(files):
        ch = i % 8 + 1
        lines = []
        for r in range(records):
            seq = i * records + r + 1
            lines.append(f"12/13/26 10:{r % 60:02d}:{seq % 60:02d} 00:01:{seq % 60:02d} {2000 + seq % 400:04d} "
                         f"T{1 + seq % 24:02d} 00{1000000000 + seq * 7919 % 8999999999:<27} C{ch}-{seq:08d}\r\n")
        data = zlib.compress("".join(lines).encode(), 9)
        total += len(data)
        # One file per channel and minute, as the compression tick leaves them.
        with open(os.path.join(gz_dir, f"PBX{ch}-20261213{i // 8}.log"), "wb") as f:
            f.write(data)
    return total


def count_objects(w, prefix=None):
    args = ["s3api", "list-objects-v2", "--bucket", benchlib.BUCKET, "--query", "length(Contents)", "--output", "text"]
    if prefix:
        args += ["--prefix", prefix]
    out = w.aws(*args).strip()
    return 0 if out in ("", "None") else int(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--records", type=int, default=40, help="records per file")
    args = ap.parse_args()
    w = benchlib.World()
    w.base_settings()
    gz = os.path.join(w.app, "Log", "Gz")
    size = make_files(gz, args.files, args.records)
    copy = os.path.join(w.dir, "copy")
    shutil.copytree(gz, copy)
    print(f"machine: {benchlib.machine()}")
    print(f"{args.files} files, {size} bytes compressed ({size // args.files} bytes each)")

    # The collector: the first upload tick comes 60 s after the start.
    w.start_collector()
    logpath = os.path.join(w.app, "Log/App/Logs.log")
    t_start = t_end = None
    deadline = time.monotonic() + 900
    seen = 0
    while time.monotonic() < deadline and t_end is None:
        if os.path.exists(logpath):
            text = open(logpath, "rb").read().decode("latin-1")
            if t_start is None and "Upload Process Start" in text:
                t_start = time.monotonic()
                seen = text.index("Upload Process Start")
            if t_start is not None and "Upload Process End" in text[seen:]:
                t_end = time.monotonic()
        time.sleep(0.005)
    if t_end is None:
        raise SystemExit("the upload tick did not end")
    collector_s = t_end - t_start
    stored = count_objects(w, benchlib.ACCID)
    left = len(os.listdir(gz))
    print(f"collector upload tick: {collector_s:.2f} s for {stored} objects "
          f"({stored / collector_s:.1f} files/s; {left} files left in Log/Gz)")

    # The AWS CLI, same files, same server, another prefix.
    results = {}
    for label, concurrency in (("aws s3 cp, 10 parallel requests (default)", 10), ("aws s3 cp, 1 request at a time", 1)):
        cfg = os.path.join(w.dir, f"aws-{concurrency}.cfg")
        with open(cfg, "w") as f:
            f.write(f"[default]\ns3 =\n  max_concurrent_requests = {concurrency}\n")
        prefix = f"awscli-{concurrency}/"
        t = time.monotonic()
        w.aws("s3", "cp", "--recursive", "--no-progress", "--only-show-errors", copy,
              f"s3://{benchlib.BUCKET}/{prefix}", config=cfg)
        dt = time.monotonic() - t
        n = count_objects(w, prefix)
        results[label] = dt
        print(f"{label}: {dt:.2f} s for {n} objects ({n / dt:.1f} files/s)")
    for label, dt in results.items():
        print(f"ratio collector / {label}: {collector_s / dt:.2f} (time)")


if __name__ == "__main__":
    main()
