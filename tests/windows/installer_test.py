#!/usr/bin/env python3
"""The Windows installer under Wine.

1. A silent install puts the programs (the agent among them) in Program
   Files with a Start-menu shortcut for the settings application, registers and starts the service with its description, recovery
   actions and event-log source.
2. With settings stored and a simulated PBX feeding channel 1, the same
   installer runs again over the running installation: it succeeds without
   a window (a message box would hold it for ever), the settings stay, and
   the service collects on.
3. The silent uninstall stops and removes the service and keeps the
   settings; an uninstall with /REMOVESETTINGS removes them.

usage: installer_test.py INSTALLER PBXSIM
"""
import glob
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_run import run_wine, start_pbx, wait_for  # noqa: E402

EVENT_SOURCE = r"HKLM\SYSTEM\CurrentControlSet\Services\Eventlog\Application\tarvex"
SERVICE_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\tarvex"
SETTINGS_KEY = r"HKLM\SOFTWARE\Halvorn\TARVEX"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarvex"


def wine(*args):
    return run_wine(list(args))


def newest_record(folder):
    """The last modification of a raw or compressed file of channel 1."""
    files = glob.glob(os.path.join(folder, "Log", "Raw", "PBX1-*")) + glob.glob(os.path.join(folder, "Log", "Gz", "*"))
    return max((os.path.getmtime(f) for f in files), default=0)


def main():
    installer, pbxsim = sys.argv[1], sys.argv[2]
    prefix = os.environ["TARVEX_WINEPREFIX"]
    work = os.path.join(os.path.dirname(installer), "installer_test")
    os.makedirs(work, exist_ok=True)
    session = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
    server_process = subprocess.Popen(["wineserver", "-p", "-f"], env=session)
    failures = []
    folder = os.path.join(prefix, "drive_c", "Program Files", "Tarvex")
    shortcut = os.path.join(prefix, "drive_c", "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs",
                            "Tarvex", "Tarvex Collector Settings.lnk")
    ctl = os.path.join(folder, "tarvexctl.exe")
    running = lambda: "RUNNING" in wine("sc", "query", "tarvex").stdout  # noqa: E731
    pbx = None

    def uninstall(*options):
        # The uninstaller goes on from a copy of itself in the temporary
        # folder; its entry under Uninstall is the last thing it removes.
        wine(os.path.join(folder, "uninstall.exe"), "/S", *options)
        if not wait_for(lambda: wine("reg", "query", UNINSTALL_KEY).returncode != 0, 60):
            failures.append("the uninstallation did not finish")

    try:
        # No settings: the service that the installer starts stays idle
        # (account not validated, no channel configured) and contacts nobody.
        wine("reg", "delete", SETTINGS_KEY, "/f")
        r = wine(installer, "/S")
        if r.returncode != 0:
            failures.append("the installer failed: %s%s" % (r.stdout, r.stderr))
        for name in ["tarvexcollectorservice.exe", "tarvexctl.exe", "tarvexsettings.exe", "tarvexagent.exe",
                     "tarvexevents.dll", "uninstall.exe"]:
            if not os.path.exists(os.path.join(folder, name)):
                failures.append(name + " is not installed")
        print("installed: " + ", ".join(sorted(os.listdir(folder))) if os.path.isdir(folder) else "nothing installed")
        if not wait_for(running):
            failures.append("the service does not run after the installation")
        source = wine("reg", "query", EVENT_SOURCE).stdout
        if "tarvexevents.dll" not in source or "0x7" not in source:
            failures.append("the event-log source is not registered: " + source)
        if not os.path.exists(shortcut):
            failures.append("no Start-menu shortcut for the settings application")
        # Wine keeps the description; it takes recovery actions without
        # storing them, so they cannot be read back here.
        registration = wine("reg", "query", SERVICE_KEY).stdout
        if "Collects the call records" not in registration:
            failures.append("the service has no description: " + registration)

        # Settings of a working installation, and a PBX on channel 1. The
        # storage is a closed loopback port: uploads fail, files wait.
        pbx, port = start_pbx(pbxsim, work, "pbx", ["--telnet", "0", "--user", "smdr", "--password", "pw"], "U1")
        settings = {"AccID": "Upgrade", "Login": "1", "FirstSetting": "1", "UpdateSite": "",
                    "ProbeTarget": "127.0.0.1", "PBXEnable1": "1", "ConType1": "1", "ConIP1": "127.0.0.1",
                    "ConPort1": port, "ConUser1": "smdr", "ConPassword1": "pw", "PBXType1": "9",
                    "ConUser2": "Çağrı-Ωμέγα"}
        settings.update({"S3Endpoint%d" % r: "http://127.0.0.1:9" for r in range(8)})
        for name, value in settings.items():
            wine(ctl, "set", name, value)
        wine("net", "stop", "tarvex")
        wine("net", "start", "tarvex")
        if not wait_for(lambda: newest_record(folder) > 0, 60):
            failures.append("the installed service does not collect")
        status = wine(ctl, "status").stdout
        if "Service:" not in status or "tarvex is RUNNING" not in status:
            failures.append("tarvexctl status does not show the service's state: " + status)

        print("--- upgrade over the running installation")
        r = wine(installer, "/S")
        upgraded = time.time()
        if r.returncode != 0:
            failures.append("the upgrade failed: %s%s" % (r.stdout, r.stderr))
        # The text that is not ASCII went in through the wide command line
        # and comes back as UTF-8 (output to a file, not the console).
        for name in ["AccID", "ConPassword1", "ConUser2"]:
            value = wine(ctl, "get", name).stdout.rstrip("\r\n")
            if value != settings[name]:
                failures.append("after the upgrade %s is %r, not %r" % (name, value, settings[name]))
        if not wait_for(running):
            failures.append("the service does not run after the upgrade")
        if not wait_for(lambda: newest_record(folder) > upgraded + 1, 60):
            failures.append("the service does not collect after the upgrade")

        uninstall()
        if "tarvex" in wine("sc", "query", "tarvex").stdout.lower():
            failures.append("the service is still registered after the uninstallation")
        if wine("reg", "query", EVENT_SOURCE).returncode == 0:
            failures.append("the event-log source is still registered after the uninstallation")
        for name in ["tarvexcollectorservice.exe", "tarvexsettings.exe"]:
            if os.path.exists(os.path.join(folder, name)):
                failures.append(name + " is still there after the uninstallation")
        if os.path.exists(shortcut):
            failures.append("the Start-menu shortcut is still there after the uninstallation")
        if "Upgrade" not in wine("reg", "query", SETTINGS_KEY, "/v", "AccID").stdout:
            failures.append("the uninstallation removed the settings")

        print("--- uninstall asked to remove the settings")
        wine(installer, "/S")
        uninstall("/REMOVESETTINGS")
        left = wine("reg", "query", SETTINGS_KEY)
        if left.returncode == 0:
            failures.append("/REMOVESETTINGS left the settings: " + left.stdout)
    except (Exception, SystemExit) as e:  # noqa: BLE001
        failures.append(str(e))
    finally:
        if pbx:
            pbx.terminate()
        wine("net", "stop", "tarvex")
        subprocess.run(["wineserver", "-k"], env=session)
        server_process.wait()
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
