#!/usr/bin/env python3
"""The Windows installer under Wine: a silent install puts the programs in
Program Files with a Start-menu shortcut for the settings application,
registers and starts the service and its event-log source; installing again
over it (an upgrade) keeps the settings; the silent uninstall stops and
removes them again.

usage: installer_test.py INSTALLER
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_run import run_wine  # noqa: E402

SETTINGS_KEY = r"HKLM\SOFTWARE\Halvorn\TARVEX"
EVENT_SOURCE = r"HKLM\SYSTEM\CurrentControlSet\Services\Eventlog\Application\tarvex"


def wine(*args):
    return run_wine(list(args))


def wait_for(condition, seconds=30):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.5)
    return False


def main():
    installer = sys.argv[1]
    prefix = os.environ["TARVEX_WINEPREFIX"]
    session = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
    server_process = subprocess.Popen(["wineserver", "-p", "-f"], env=session)
    failures = []
    folder = os.path.join(prefix, "drive_c", "Program Files", "Tarvex")
    shortcut = os.path.join(prefix, "drive_c", "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs",
                            "Tarvex", "Tarvex Collector Settings.lnk")
    try:
        # No settings: the service that the installer starts stays idle
        # (account not validated, no channel configured) and contacts nobody.
        wine("reg", "delete", SETTINGS_KEY, "/f")
        r = wine(installer, "/S")
        if r.returncode != 0:
            failures.append("the installer failed: %s%s" % (r.stdout, r.stderr))
        for name in ["tarvexcollectorservice.exe", "tarvexctl.exe", "tarvexsettings.exe", "tarvexevents.dll",
                     "uninstall.exe"]:
            if not os.path.exists(os.path.join(folder, name)):
                failures.append(name + " is not installed")
        print("installed: " + ", ".join(sorted(os.listdir(folder))) if os.path.isdir(folder) else "nothing installed")
        if not wait_for(lambda: "RUNNING" in wine("sc", "query", "tarvex").stdout):
            failures.append("the service does not run after the installation")
        source = wine("reg", "query", EVENT_SOURCE).stdout
        print(source.strip())
        if "tarvexevents.dll" not in source or "0x7" not in source:
            failures.append("the event-log source is not registered: " + source)

        if not os.path.exists(shortcut):
            failures.append("no Start-menu shortcut for the settings application")

        # An upgrade: the same installer over the installed programs keeps
        # what the settings application saved.
        wine("reg", "add", SETTINGS_KEY, "/v", "AccID", "/d", "kept-over-upgrade", "/f")
        r = wine(installer, "/S")
        if r.returncode != 0:
            failures.append("the installation over the installed programs failed: %s%s" % (r.stdout, r.stderr))
        if "kept-over-upgrade" not in wine("reg", "query", SETTINGS_KEY, "/v", "AccID").stdout:
            failures.append("the upgrade lost the settings")

        wine(os.path.join(folder, "uninstall.exe"), "/S", "_?=C:\\Program Files\\Tarvex")
        if not wait_for(lambda: "tarvex" not in wine("sc", "query", "tarvex").stdout.lower()):
            failures.append("the service is still registered after the uninstallation")
        if wine("reg", "query", EVENT_SOURCE).returncode == 0:
            failures.append("the event-log source is still registered after the uninstallation")
        for name in ["tarvexcollectorservice.exe", "tarvexsettings.exe"]:
            if os.path.exists(os.path.join(folder, name)):
                failures.append(name + " is still there after the uninstallation")
        if os.path.exists(shortcut):
            failures.append("the Start-menu shortcut is still there after the uninstallation")
        wine("reg", "delete", SETTINGS_KEY, "/f")
    finally:
        subprocess.run(["wineserver", "-k"], env=session)
        server_process.wait()
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
