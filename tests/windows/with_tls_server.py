#!/usr/bin/env python3
"""Runs a command beside an HTTPS server on 127.0.0.1 whose certificate is
self-signed (openssl s_server); its address goes to the command in
TARVEX_TEST_HTTPS.

With --expect TEXT the command's output (Wine's trace included) must hold
TEXT.

usage: with_tls_server.py [--expect TEXT] COMMAND...
"""
import os
import socket
import subprocess
import sys
import tempfile
import time


def main():
    args = sys.argv[1:]
    expect = None
    if args[:1] == ["--expect"]:
        expect, args = args[1], args[2:]
    with tempfile.TemporaryDirectory(prefix="tarvex-tls-") as d:
        key, cert = os.path.join(d, "key.pem"), os.path.join(d, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        server = subprocess.Popen(["openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:%d" % port,
                                   "-cert", cert, "-key", key], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            deadline = time.time() + 10
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), 1).close()
                    break
                except OSError:
                    if time.time() > deadline:
                        sys.exit("openssl s_server did not start")
                    time.sleep(0.1)
            env = dict(os.environ, TARVEX_TEST_HTTPS="https://127.0.0.1:%d/" % port)
            run = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 errors="replace")
            print(run.stdout)
            if run.returncode == 0 and expect and expect not in run.stdout:
                print("FAILED: the output does not say %r" % expect)
                return 1
            return run.returncode
        finally:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    sys.exit(main())
