#!/usr/bin/env python3
"""End-to-end run of the Windows service under Wine.

A simulated PBX (pbxsim, Linux side) prints records on a loopback telnet
port and on a serial line (a pseudo-terminal that Wine maps to COM5); the
service, installed in a fresh application folder whose name is not ASCII,
is registered with Wine's service control manager (-install -silent),
started with `net start`, and must store the records of both channels in
the loopback s3rver under the right object names and metadata. The serial
channel finds COM5 only through comport2.ini in that folder. Then it is
stopped and uninstalled.

usage: smoke_test.py --pbxsim PATH --service EXE --ctl EXE --work DIR
"""
import argparse
import glob
import os
import shutil
import signal
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import with_s3rver  # noqa: E402
from wine_run import run_wine, start_pbx  # noqa: E402

def wine(*args, check=True):
    r = run_wine(list(args))
    if check and r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
    return r


def main():
    # CTest ends a test that runs too long with SIGTERM: clean up all the same.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    ap = argparse.ArgumentParser()
    ap.add_argument("--pbxsim", required=True)
    ap.add_argument("--service", required=True)
    ap.add_argument("--ctl", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=240)
    a = ap.parse_args()
    prefix = os.environ["TARVEX_WINEPREFIX"]

    shutil.rmtree(a.work, ignore_errors=True)
    app = os.path.join(a.work, "Tarvex Çağrı Kayıt")
    os.makedirs(app)
    service = os.path.join(app, "tarvexcollectorservice.exe")
    shutil.copy(a.service, service)

    # One Wine session for the whole run: services.exe, with the service
    # under it, would otherwise end with every short-lived wine command.
    # First, so that a missing server ends the test before Wine starts.
    server = with_s3rver.S3rver()
    wineserver = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
    # Its own output: a wineserver left behind must not hold the test's
    # output open (CTest would wait for it until the timeout).
    server_process = subprocess.Popen(["wineserver", "-p", "-f"], env=wineserver,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # A service left installed by an interrupted run would start with the
    # session, with that run's settings.
    wine("net", "stop", "tarvex", check=False)
    wine(a.service, "-uninstall", "-silent", check=False)
    processes = []
    failures = []
    try:
        telnet, port = start_pbx(a.pbxsim, a.work, "pbx1", ["--telnet", "0", "--user", "smdr", "--password", "pw"], "W1")
        processes.append(telnet)
        serial, pty = start_pbx(a.pbxsim, a.work, "pbx2", ["--serial", "pty"], "W2")
        processes.append(serial)
        # COM5 of the prefix is the pseudo-terminal's slave side.
        com = os.path.join(prefix, "dosdevices", "com5")
        if os.path.lexists(com):
            os.remove(com)
        os.symlink(pty, com)
        with open(os.path.join(app, "comport2.ini"), "w", newline="\r\n") as ini:
            ini.write("[ComPort1]\nPort=COM5\nBaudRate=9600\nStopBits=1\nDataBits=8\nParity=None\nFlowControl=None\n")

        settings = {"AccID": "WinSmoke", "Login": "1", "PackageLevel": "4", "FirstSetting": "1",
                    "DebugLog": "1", "DebugOutPutType": "1", "ProbeTarget": "127.0.0.1", "UpdateSite": "",
                    "S3AccessKey": "S3RVER", "S3SecretKey": "S3RVER",
                    "PBXEnable1": "1", "ConType1": "1", "ConIP1": "127.0.0.1", "ConPort1": port,
                    "ConUser1": "smdr", "ConPassword1": "pw", "PBXType1": "9",
                    "PBXEnable2": "1", "ConType2": "0", "PBXType2": "11"}
        for r in range(8):
            settings["S3Endpoint%d" % r] = server.endpoint
        for name, value in settings.items():
            wine(a.ctl, "set", name, value)

        wine(service, "-install", "-silent")
        wine("net", "start", "tarvex")
        state = wine("sc", "query", "tarvex").stdout
        if "RUNNING" not in state:
            failures.append("the service does not run after net start: " + state)
        print("service started; waiting for objects")
        deadline = time.time() + a.timeout
        while time.time() < deadline and not (server.objects("WinSmoke-1-") and server.objects("WinSmoke-2-")):
            time.sleep(5)
        print("waited %d s" % (time.time() - deadline + a.timeout), flush=True)
        wine("net", "stop", "tarvex")
        wine(service, "-uninstall", "-silent")

        # Each channel must deliver: the serial one only reads COM5 when its
        # comport2.ini was found in the non-ASCII folder (else it opens COM1).
        for channel, pbx_type, tag, link in [(1, 9, b"W1", "telnet"), (2, 11, b"W2", "serial (COM5)")]:
            problems = with_s3rver.check_objects(server, "WinSmoke:%d:%d" % (channel, pbx_type), None)
            failures += ["%s channel: %s" % (link, p) for p in problems]
            keys = server.objects("WinSmoke-%d-" % channel)
            if keys:
                body = zlib.decompress(open(fetch(server, keys[0], a.work), "rb").read())
                if tag not in body:
                    failures.append("object %s holds no record of the %s PBX: %r" % (keys[0], link, body[:80]))
    except (Exception, SystemExit) as e:  # noqa: BLE001
        failures.append(str(e))
    finally:
        for p in processes:
            p.terminate()
        server.stop()
        subprocess.run(["wineserver", "-k"], env=wineserver)
        server_process.wait()
    log = os.path.join(app, "Log", "App", "Logs.log")
    text = open(log, encoding="utf-8", errors="replace").read() if os.path.exists(log) else ""
    print("--- activity log ---")
    print(text[-4000:])
    for line in ["T1=1000 T2=60000 T3=60000 T4=1000 T5=1000", "Connected TCP/IP mode (1)", "Service Stop "]:
        if line not in text:
            failures.append("the activity log lacks %r" % line)
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


def fetch(server, key, work):
    target = os.path.join(work, "object")
    server.aws("s3api", "get-object", "--bucket", with_s3rver.BUCKETS[0], "--key=" + key, target)
    return target


if __name__ == "__main__":
    sys.exit(main())
