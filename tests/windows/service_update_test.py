#!/usr/bin/env python3
"""The service's own update under Wine, through the agent.

The service (version 1) runs under Wine's service control manager in a fresh
application folder with tarvexagent.exe beside it. A loopback update site
offers a version 99 of it, signed with a publisher key made by the openssl
tool. One update check runs (update_check_once.exe, the service's updater):

1. The site's program was changed after signing (its digest in the signed
   version file matches, its signature does not): the download is refused
   and deleted, and the old service keeps running and writing its status.
2. The site offers the signed program: the agent stops the service, puts the
   new program in place and starts it; version 99 runs.

usage: service_update_test.py --service EXE --service-v2 EXE --agent EXE
                              --check EXE --work DIR --version VERSION
"""
import argparse
import base64
import functools
import hashlib
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_run import run_wine, wait_for  # noqa: E402

NEW_VERSION = "99.0.0.1"


class Site(http.server.SimpleHTTPRequestHandler):
    def do_POST(self):  # the version file is asked for with an empty form
        self.do_GET()

    def log_message(self, *args):
        pass


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def status_of(app):
    try:
        with open(os.path.join(app, "Log", "status.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    ap = argparse.ArgumentParser()
    for name in ["--service", "--service-v2", "--agent", "--check", "--work", "--version"]:
        ap.add_argument(name, required=True)
    a = ap.parse_args()
    prefix = os.environ["TARVEX_WINEPREFIX"]

    shutil.rmtree(a.work, ignore_errors=True)
    app = os.path.join(a.work, "app")
    site = os.path.join(a.work, "site")
    os.makedirs(app)
    os.makedirs(site)
    service = os.path.join(app, "tarvexcollectorservice.exe")
    shutil.copy(a.service, service)
    shutil.copy(a.agent, os.path.join(app, "tarvexagent.exe"))
    old = open(a.service, "rb").read()
    new = open(a.service_v2, "rb").read()

    key = os.path.join(a.work, "publisher.pem")
    openssl("genpkey", "-algorithm", "ed25519", "-out", key)
    der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"], check=True,
                         capture_output=True).stdout
    public_key = base64.b64encode(der[-32:]).decode()

    def publish(program, signed_bytes):
        """The site: version file and program, each with its signature, and
        the signature of the agent."""
        files = {"ver.txt": ("%s=%s#1.0.0.1=0#1.0.0.1=0" % (NEW_VERSION, hashlib.md5(program).hexdigest().upper()))
                 .encode(), "tarvexcollectorservice.exe": program}
        for name, data in files.items():
            path = os.path.join(site, name)
            with open(path, "wb") as f:
                f.write(data)
            signed = path if name == "ver.txt" or signed_bytes is None else path + ".signed"
            if signed != path:
                with open(signed, "wb") as f:
                    f.write(signed_bytes)
            openssl("pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", signed, "-out", path + ".sig")
        # The installed agent is checked against the site's signature of it
        # right before it is started.
        openssl("pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", a.agent,
                "-out", os.path.join(site, "tarvexagent.exe.sig"))

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Site, directory=site))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d" % server.server_address[1]

    session = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
    server_process = subprocess.Popen(["wineserver", "-p", "-f"], env=session,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    failures = []

    def check_once():
        r = run_wine([a.check, "Z:" + app.replace("/", "\\") + "\\", url, public_key, a.version])
        print("\n".join(line for line in r.stdout.splitlines() if not line.startswith("Download .... ")))
        return r.stdout

    def running():
        return "RUNNING" in run_wine(["sc", "query", "tarvex"]).stdout

    try:
        run_wine(["net", "stop", "tarvex"])
        run_wine([service, "-uninstall", "-silent"])
        # No settings: the service runs idle and contacts nobody.
        run_wine(["reg", "delete", r"HKLM\SOFTWARE\Halvorn\TARVEX", "/f"])
        run_wine([service, "-install", "-silent"])
        run_wine(["net", "start", "tarvex"])
        if not wait_for(lambda: status_of(app).get("version") == a.version, 60):
            raise RuntimeError("the service did not start: %r" % status_of(app))
        first = status_of(app)

        print("--- a program changed after signing")
        tampered = bytearray(new)
        tampered[len(tampered) // 2] ^= 0x01
        publish(bytes(tampered), new)
        out = check_once()
        if "Not Valid" not in out or "Signature File" not in out:
            failures.append("the changed program was not refused for its signature")
        if open(service, "rb").read() != old:
            failures.append("the changed program was installed")
        if os.path.exists(os.path.join(app, "1-newupdate.exe")):
            failures.append("the refused download was kept")
        if not wait_for(lambda: status_of(app).get("updated") != first.get("updated"), 30) or not running():
            failures.append("the old service does not keep running: %r" % status_of(app))
        if status_of(app).get("pid") != first.get("pid"):
            failures.append("the old service was restarted")

        print("--- the signed program")
        publish(new, None)
        out = check_once()
        if "CRC OK and Start Update" not in out:
            failures.append("the signed program was not handed over")
        if not wait_for(lambda: status_of(app).get("version") == NEW_VERSION, 90):
            failures.append("version %s does not run: %r" % (NEW_VERSION, status_of(app)))
        elif not running():
            failures.append("the service is not running after the update")
        if open(service, "rb").read() != new:
            failures.append("the new program is not in place")
    except (Exception, SystemExit) as e:  # noqa: BLE001
        failures.append(str(e))
    finally:
        run_wine(["net", "stop", "tarvex"])
        run_wine([service, "-uninstall", "-silent"])
        subprocess.run(["wineserver", "-k"], env=session)
        server_process.wait()
        server.shutdown()
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
