#!/usr/bin/env python3
"""The activity log in the Windows event log, as Wine shows it.

Wine keeps no event log; it writes each reported event to its `eventlog`
debug channel (and the call's arguments to `advapi`), which is what this
test reads: the source, the event type, the event ID and the one insertion
string of each event. The service runs in console mode without a validated
account, so it contacts nobody, and stops on Ctrl-C (SIGINT); then it is
started by hand without switches, as a person would, not by the service
control manager.

usage: event_log_test.py SERVICE_EXE WORK_DIR
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import time

WINE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wine-test.sh")
KEY = r"HKLM\SOFTWARE\Halvorn\TARVEX"


def wine(*args):
    subprocess.run([WINE] + list(args), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def events(trace):
    """(type, id, text) of each ReportEventW in the trace."""
    found = []
    call = None
    for line in trace.splitlines():
        m = re.search(r"ReportEventW \([^,]*,0x([0-9a-f]{4}),0x[0-9a-f]{4},0x([0-9a-f]{8}),[^,]*,0x0001,", line)
        if m:
            call = (int(m.group(1), 16), int(m.group(2), 16))
            continue
        m = re.search(r':eventlog:ReportEventW L"(.*)"$', line)
        if m and call:
            found.append((call[0], call[1], m.group(1)))
            call = None
    return found


def run(service, settings, stop_after_line, switches=("-console",)):
    wine("reg", "delete", KEY, "/f")
    for name, value in settings.items():
        wine("reg", "add", KEY, "/v", name, "/t", "REG_SZ", "/d", value, "/f")
    env = dict(os.environ, TARVEX_WINEDEBUG="+eventlog,fixme+advapi")
    with open(service + ".trace", "w+") as out:
        p = subprocess.Popen([WINE, service] + list(switches), stdin=subprocess.DEVNULL, stdout=out, stderr=out, env=env)
        deadline = time.time() + 60
        while p.poll() is None and time.time() < deadline:
            out.seek(0)
            if stop_after_line and stop_after_line in out.read():
                p.send_signal(signal.SIGINT)
                break
            time.sleep(0.2)
        try:
            p.wait(30)
        except subprocess.TimeoutExpired:
            p.kill()
        out.seek(0)
        return p.returncode, out.read()


def main():
    service_built, work = sys.argv[1], sys.argv[2]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    service = os.path.join(work, "tarvexcollectorservice.exe")
    shutil.copy(service_built, service)
    failures = []
    info, warning, error = 0x0004, 0x0002, 0x0001

    code, trace = run(service, {"DebugLog": "1", "UpdateSite": ""}, "Detect First Run")
    if 'RegisterEventSourceW ((null),L"tarvex")' not in trace:
        failures.append("the events are not reported under the source tarvex")
    got = events(trace)
    want = [(info, 2, "Service Start Ver "), (warning, 3, "Please goto Settings and validate"),
            (warning, 3, "Timers not Enable for Not Active Collector"),
            (warning, 3, "Detect First Run and user must go to settings"), (info, 2, "Service Stop ")]
    if [(t, i, x if x == "Service Stop " or not x.startswith("Service Start Ver ") else "Service Start Ver ")
            for t, i, x in got] != want:
        failures.append("events of a fresh installation: %r" % got)
    if code != 0:
        failures.append("the console run ended with %s after Ctrl-C" % code)

    # A setting that does not parse fails the start-up: an error event.
    code, trace = run(service, {"DebugLog": "1", "UpdateSite": "", "PBXType": "x"}, None)
    errors = [e for e in events(trace) if e[0] == error]
    if not errors or errors[0][1] != 4 or not errors[0][2].startswith("Service failed on execute: "):
        failures.append("the failed start-up's error event: %r" % events(trace))
    if code == 0:
        failures.append("a failed start-up ended with status 0")

    # Started by hand, not by the service control manager: one error event
    # of the program's own source, ID 0, with the system's message.
    code, trace = run(service, {}, None, switches=())
    if 'RegisterEventSourceW ((null),L"tarvexcollectorservice.exe")' not in trace:
        failures.append("a start by hand reports under no source of the program's file name")
    if [(t, i) for t, i, _ in events(trace)] != [(error, 0)] or code == 0:
        failures.append("a start by hand: %r, status %s" % (events(trace), code))

    wine("reg", "delete", KEY, "/f")
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
