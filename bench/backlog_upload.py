#!/usr/bin/env python3
"""Emptying a backlog over a link with a real round trip: 1500 small
compressed files (zlib, as the collector writes them) wait in Log/Gz while
the S3 server sits behind a proxy that adds 60 ms of round trip (30 ms each
way, and one round trip for each new connection). The time the collector's
upload tick needs to send them all is compared, in the same run, with the
AWS CLI copying the same files over the same proxy (its default of 10
requests at once).

Reports both times, their ratio (AWS CLI time / collector time: above 1 the
collector is faster), the connections each opened, and checks that every
object arrived exactly once (one PUT per object name seen at the proxy)
with its metadata.

Usage: nice -n 10 python3 bench/backlog_upload.py [--files 1500] [--rtt-ms 60] [--concurrency N]
(--concurrency sets UploadConcurrency; without it the service's default.)
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import time
import json
import zlib

import benchlib

OBJECT_SUFFIX = "._S3rver_object"


def make_files(gz_dir, files, records):
    os.makedirs(gz_dir, exist_ok=True)
    total = 0
    expected = {}  # object name of the collector -> channel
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
        path = os.path.join(gz_dir, f"PBX{ch}-20261213{i // 8}.log")
        with open(path, "wb") as f:
            f.write(data)
        # Oldest first is the order of the minutes.
        os.utime(path, (1_800_000_000 + i, 1_800_000_000 + i))
        expected[f"{benchlib.ACCID}-{ch}-{hashlib.md5(data).hexdigest().upper()}-0.log"] = ch
    return total, expected


# What arrived, read from the server's own storage folder (s3rver keeps each
# object as <key>._S3rver_object beside <key>._S3rver_metadata.json).
def keys_under(bucket_dir, prefix):
    keys = []
    for root, _, names in os.walk(bucket_dir):
        for name in names:
            if name.endswith(OBJECT_SUFFIX):
                key = os.path.relpath(os.path.join(root, name[:-len(OBJECT_SUFFIX)]), bucket_dir)
                if key.startswith(prefix):
                    keys.append(key)
    return keys


def metadata(bucket_dir, key):
    with open(os.path.join(bucket_dir, key + "._S3rver_metadata.json")) as f:
        return {k[len("x-amz-meta-"):]: v for k, v in json.load(f).items() if k.startswith("x-amz-meta-")}


def check_once(label, puts, bucket_keys, expected_keys, prefix):
    """Every expected object is in the bucket, and went over the proxy exactly once."""
    problems = []
    missing = set(expected_keys) - set(bucket_keys)
    extra = set(bucket_keys) - set(expected_keys)
    if missing:
        problems.append(f"{len(missing)} objects missing")
    if extra:
        problems.append(f"{len(extra)} unexpected objects")
    sent = {path.split("/", 2)[2]: n for path, n in puts.items() if path.startswith(f"/{benchlib.BUCKET}/{prefix}")}
    twice = [k for k, n in sent.items() if n != 1]
    if twice:
        problems.append(f"{len(twice)} objects sent more than once")
    if len(sent) != len(expected_keys):
        problems.append(f"{len(sent)} objects sent, {len(expected_keys)} expected")
    print(f"{label}: {len(bucket_keys)} objects in the bucket, {sum(sent.values())} PUTs over the proxy: "
          + ("every object exactly once" if not problems else "; ".join(problems)))
    return not problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=1500)
    ap.add_argument("--records", type=int, default=40, help="records per file")
    ap.add_argument("--rtt-ms", type=int, default=60)
    ap.add_argument("--concurrency", type=int, help="UploadConcurrency of the collector")
    args = ap.parse_args()
    w = benchlib.World()
    proxy = benchlib.LatencyProxy(w.s3port, args.rtt_ms / 1000)
    w.base_settings(endpoint=proxy.endpoint)
    if args.concurrency:
        w.set("UploadConcurrency", args.concurrency)
    gz = os.path.join(w.app, "Log", "Gz")
    size, expected = make_files(gz, args.files, args.records)
    copy = os.path.join(w.dir, "copy")
    shutil.copytree(gz, copy)
    print(f"machine: {benchlib.machine()}")
    print(f"{args.files} files, {size} bytes compressed ({size // args.files} bytes each); "
          f"proxy adds {args.rtt_ms} ms of round trip; collector UploadConcurrency: "
          f"{args.concurrency or 'default'}")

    # The collector: the first upload tick comes within 60 s of the start.
    proxy.reset()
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
    collector_conns, collector_puts = proxy.connections, dict(proxy.puts)
    left = len(os.listdir(gz))
    print(f"collector, one upload tick: {collector_s:.2f} s ({(args.files - left) / collector_s:.1f} files/s), "
          f"{collector_conns} connections, {left} files left in Log/Gz (the tick's budget is 60 s)")

    # The AWS CLI, same files, same proxy, another prefix; its start-up is part of its time.
    proxy.reset()
    prefix = "awscli/"
    t = time.monotonic()
    w.aws("s3", "cp", "--recursive", "--no-progress", "--only-show-errors", copy,
          f"s3://{benchlib.BUCKET}/{prefix}", endpoint=proxy.endpoint)
    aws_s = time.monotonic() - t
    aws_conns, aws_puts = proxy.connections, dict(proxy.puts)
    print(f"aws s3 cp --recursive (10 requests at once): {aws_s:.2f} s ({args.files / aws_s:.1f} files/s), "
          f"{aws_conns} connections")
    print(f"ratio AWS CLI time / collector time: {aws_s / collector_s:.2f}")

    bucket_dir = os.path.join(w.dir, "s3", "data", benchlib.BUCKET)
    ok = check_once("collector", collector_puts, keys_under(bucket_dir, benchlib.ACCID), expected, benchlib.ACCID)
    ok &= check_once("AWS CLI", aws_puts, keys_under(bucket_dir, prefix), [prefix + n for n in os.listdir(copy)],
                     prefix)
    wrong = 0
    for key, ch in expected.items():
        if not os.path.exists(os.path.join(bucket_dir, key + OBJECT_SUFFIX)):
            continue  # counted as missing above
        meta = metadata(bucket_dir, key)
        if (meta.get("accid"), meta.get("pbxid"), meta.get("pbxtype"), meta.get("userlevel"), meta.get("clip")) != \
                (benchlib.ACCID, str(ch), "0", "4", "win") or not meta.get("cliver"):
            wrong += 1
    print(f"collector metadata: {len(expected) - wrong} of {len(expected)} objects as sent")
    ok &= wrong == 0
    if not ok:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
