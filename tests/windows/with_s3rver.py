#!/usr/bin/env python3
"""Runs a command with the loopback S3-compatible server (s3rver) beside it.

The server listens on 127.0.0.1 with the eight storage buckets; its address
goes to the command in TARVEX_TEST_S3. With --expect ACCOUNT:CHANNEL:PBXTYPE
the objects that account stored in the first bucket are checked afterwards
with an independent client (/usr/bin/aws): at least one, each named
ACCOUNT-CHANNEL-<MD5>-PBXTYPE.log and carrying the account's metadata.

usage: with_s3rver.py [--expect A:N:T] [--version V] -- COMMAND...
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
BUCKETS = ["velloran-US-Main", "velloran-us-oregon", "velloran-us-ncalifornia", "velloran-ireland",
           "velloran-singapore", "velloran-sydney", "velloran-tokyo", "velloran-saopaulo"]


class S3rver:
    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="tarvex-s3rver-")
        modules = os.path.join(SOURCE, "tools", "node_modules")
        if not os.path.isdir(os.path.join(modules, "@20minutes", "s3rver")):
            sys.exit("s3rver is not installed in tools/node_modules; run scripts/install-deps.sh")
        self.process = subprocess.Popen(
            ["node", os.path.join(SOURCE, "tests", "support", "s3rver_launch.js"), modules, self.dir.name] + BUCKETS,
            stdout=subprocess.DEVNULL)
        port_file = os.path.join(self.dir.name, "port")
        deadline = time.time() + 30
        while not os.path.exists(port_file):
            if time.time() > deadline or self.process.poll() is not None:
                self.stop()
                sys.exit("s3rver did not start")
            time.sleep(0.05)
        self.endpoint = "http://127.0.0.1:" + open(port_file).read().strip()

    def aws(self, *args):
        env = dict(os.environ, AWS_ACCESS_KEY_ID="S3RVER", AWS_SECRET_ACCESS_KEY="S3RVER",
                   AWS_DEFAULT_REGION="us-east-1", AWS_CONFIG_FILE="/dev/null",
                   AWS_SHARED_CREDENTIALS_FILE="/dev/null", AWS_EC2_METADATA_DISABLED="true", AWS_PAGER="")
        out = subprocess.run(["/usr/bin/aws", "--endpoint-url", self.endpoint, "--output", "json"] + list(args),
                             env=env, capture_output=True, text=True, check=True).stdout
        return json.loads(out) if out.strip() else {}

    def objects(self, prefix):
        listing = self.aws("s3api", "list-objects-v2", "--bucket", BUCKETS[0], "--prefix", prefix)
        return [o["Key"] for o in listing.get("Contents", [])]

    def metadata(self, key):
        return self.aws("s3api", "head-object", "--bucket", BUCKETS[0], "--key=" + key).get("Metadata", {})

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
        self.dir.cleanup()


def check_objects(server, expect, version, level="4"):
    account, channel, pbx_type = expect.split(":")
    keys = server.objects(account + "-" + channel + "-")
    if not keys:
        return ["no object of account %s, channel %s in %s" % (account, channel, BUCKETS[0])]
    problems = []
    name = re.compile(re.escape(account) + "-" + channel + "-[0-9A-F]{32}-" + pbx_type + r"\.log$")
    wanted = {"accid": account, "pbxid": channel, "pbxtype": pbx_type, "userlevel": level, "clip": "win"}
    if version:
        wanted["cliver"] = version
    for key in keys:
        if not name.match(key):
            problems.append("object name %s does not match %s" % (key, name.pattern))
        got = server.metadata(key)
        for k, v in wanted.items():
            if got.get(k) != v:
                problems.append("object %s: metadata %s is %r, not %r" % (key, k, got.get(k), v))
    print("stored: " + ", ".join(keys))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--expect")
    parser.add_argument("--version")
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    server = S3rver()
    try:
        rc = subprocess.run(args.command, env=dict(os.environ, TARVEX_TEST_S3=server.endpoint)).returncode
        if rc == 0 and args.expect:
            problems = check_objects(server, args.expect, args.version)
            for p in problems:
                print("FAILED: " + p)
            rc = 1 if problems else 0
    finally:
        server.stop()
    return rc


if __name__ == "__main__":
    sys.exit(main())
