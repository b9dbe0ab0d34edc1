#!/usr/bin/env python3
"""The Win32 settings application under Wine on a private X server, driven
from outside by ui_driver.exe as a person or an accessibility tool would:
controls found by caption and label, worked with window messages.

A loopback HTTP server plays the PBX catalogue (and records the requests'
headers), a loopback TCP server plays a telnet PBX. The scenario: the
manifest; the window, its client size and tabs; the tab order down a page;
the one-copy rule; tab 1 filled with text outside ASCII, vendor and model
picked from the catalogue, Save and its message; the registry values byte
for byte; the serial Setup dialog (Enter is its OK) and its comport1.ini;
About (Escape closes it); the connection test on the telnet link and, on a
pseudo-terminal mapped to COM5, the serial link's CON light; a second start
that shows and saves the same values; a catalogue that fails, then Save,
which keeps the stored vendor and model; the layout at 144 DPI.

usage: settings_app_test.py --app EXE --driver EXE --work DIR [--version V] [--screenshots DIR]
"""
import argparse
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_run import WINE, run_wine  # noqa: E402

TITLE = "TARVEX Collector Settings"
KEY = r"HKEY_LOCAL_MACHINE\SOFTWARE\Halvorn\TARVEX"
VENDORS = [{"Name": "Åsgård Telecom", "id": "V-ß1"}, {"Name": "Nortel", "id": 12}]
MODELS = {"V-ß1": [{"Name": "Meridian Ω", "id": "501"}, {"Name": "Option 11", "id": "502"}],
          "12": [{"Name": "BCM 50", "id": "77"}]}
ACCOUNT = "Kåre-Ωμέγα-42"
PASSWORD = "pässwörd€Ω"
USER = "usér"
PBX_GREETING = b"\xff\xfb\x01PBX READY\r\n"  # IAC WILL ECHO, then text


class Catalogue(http.server.BaseHTTPRequestHandler):
    requests = []
    failing = False

    def do_GET(self):
        Catalogue.requests.append((self.path, dict(self.headers)))
        if Catalogue.failing:
            self.send_error(500)
            return
        if self.path == "/pbxvendors":
            body = VENDORS
        elif self.path.startswith("/pbxmodels/"):
            from urllib.parse import unquote
            body = MODELS.get(unquote(self.path[len("/pbxmodels/"):]), [])
        else:
            self.send_error(404)
            return
        data = json.dumps(body, ensure_ascii=False).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def telnet_pbx(listener, received):
    """Greets every caller and keeps what it sends."""
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        conn.sendall(PBX_GREETING)

        def read(c=conn):
            while True:
                try:
                    data = c.recv(1024)
                except OSError:
                    return
                if not data:
                    return
                received.extend(data)
        threading.Thread(target=read, daemon=True).start()


class Driver:
    def __init__(self, exe, env, log):
        self.log = log
        self.p = subprocess.Popen([WINE, exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env)

    def __call__(self, *args, ok=True):
        line = "\t".join(str(a).replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n") for a in args)
        self.p.stdin.write((line + "\n").encode())
        self.p.stdin.flush()
        answer = self.p.stdout.readline().decode().rstrip("\n")
        status, _, rest = answer.partition("\t")
        fields = [f.replace("\\n", "\n").replace("\\t", "\t").replace("\\r", "\r").replace("\\\\", "\\")
                  for f in rest.split("\t")] if rest else []
        self.log.write("%s -> %s\n" % (line, answer))
        if ok and status != "ok":
            raise AssertionError("%s: %s" % (" ".join(map(str, args)), rest or "no answer"))
        return fields if status == "ok" else None

    def quit(self):
        self.p.stdin.write(b"quit\n")
        self.p.stdin.close()
        self.p.wait(30)


def utf16(text):
    return (text.encode("utf-16-le") + b"\0\0").hex()


def reg_import(lines):
    path = os.path.join(WORK, "preset.reg")
    with open(path, "w", encoding="utf-16") as f:
        f.write("Windows Registry Editor Version 5.00\n\n" + "\n".join(lines) + "\n")
    run_wine(["regedit", "/s", "Z:" + path.replace("/", "\\")])


def main():
    global WORK
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--driver", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--version", default="")
    ap.add_argument("--screenshots", default=os.environ.get("TARVEX_SCREENSHOT_DIR", ""))
    a = ap.parse_args()
    WORK = a.work
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    # The program in a folder of its own: comport<n>.ini is written beside it.
    app = os.path.join(WORK, "tarvexsettings.exe")
    shutil.copy(a.app, app)

    # The manifest: themed controls, always elevated without UI access, sharp
    # on every monitor.
    program = open(app, "rb").read()
    manifest_failures = [n for n in (b'level="requireAdministrator" uiAccess="false"',
                                     b'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"',
                                     b"PerMonitorV2") if n not in program]

    catalogue = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Catalogue)
    threading.Thread(target=catalogue.serve_forever, daemon=True).start()
    pbx = socket.socket()
    pbx.bind(("127.0.0.1", 0))
    pbx.listen()
    pbx_port = pbx.getsockname()[1]
    pbx_received = bytearray()
    threading.Thread(target=telnet_pbx, args=(pbx, pbx_received), daemon=True).start()

    # A private X server and a Wine session of this test's own that uses it.
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-noreset", "-screen", "0", "1280x1024x24",
                             "-nolisten", "tcp"], pass_fds=[write_end], stderr=subprocess.DEVNULL)
    os.close(write_end)
    display = ":" + os.read(read_end, 64).decode().strip()
    os.environ["DISPLAY"] = display
    env = dict(os.environ, WINEPREFIX=os.environ["TARVEX_WINEPREFIX"], WINEDEBUG="-all")
    subprocess.run(["wineserver", "-k"], env=env)
    server = subprocess.Popen(["wineserver", "-p", "-f"], env=env)
    log = open(os.path.join(WORK, "driver.log"), "w")
    com = os.path.join(os.environ["TARVEX_WINEPREFIX"], "dosdevices", "com5")
    failures = ["the manifest lacks " + n.decode() for n in manifest_failures]
    apps = []
    driver = None

    def check(condition, text):
        if not condition:
            failures.append(text)
            print("FAILED: " + text)

    def start_app():
        out = open(os.path.join(WORK, "app-%d.out" % len(apps)), "w")
        p = subprocess.Popen([WINE, app], stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        apps.append(p)
        return p

    def wait_loaded():
        d("window", TITLE, 60000)
        # The fields stay disabled while the settings load.
        deadline = time.time() + 60
        while d("enabled", "Account Key") != ["1"]:
            if time.time() > deadline:
                raise AssertionError("the load did not end")
            time.sleep(0.2)

    def registry(name):
        r = d("reg", name, ok=False)
        return tuple(r) if r else None

    try:
        # A Wine desktop of its own draws the window frames for the screenshots.
        reg_import(["[-%s]" % KEY, "[%s]" % KEY,
                    '"CatalogueURL"="http://127.0.0.1:%d/"' % catalogue.server_address[1],
                    '"ProbeTarget"="127.0.0.1"',
                    r"[HKEY_CURRENT_USER\Software\Wine\Explorer]", '"Desktop"="Tarvex"',
                    r"[HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops]", '"Tarvex"="1280x1024"'])
        first = start_app()
        driver = Driver(a.driver, env, log)
        d = driver

        # The window, its client size and tabs.
        size = d("window", TITLE, 60000)
        check(size[:2] == ["757", "575"], "client area %sx%s, not 757x575" % tuple(size[:2]))
        check(d("tabs") == ["PBX info %d" % n for n in range(1, 9)], "tab captions %r" % d("tabs"))
        wait_loaded()
        check(d("items", "Vendor") == [v["Name"] for v in VENDORS], "vendor list %r" % d("items", "Vendor"))
        check(d("get", "Connection Type") == ["COM PORT"], "a fresh tab's connection type")

        # The keyboard: Tab goes from the account key to the tabs and down
        # the page, field by field (the disabled PBX ID is skipped).
        visited = [d("focused")]
        for _ in range(12):
            d("key", "tab")
            deadline = time.time() + 5
            while d("focused") == visited[-1] and time.time() < deadline:
                time.sleep(0.05)
            visited.append(d("focused"))
        names = [label or text for cls, text, label in visited]
        check(names == ["Account Key", "PBX info 1", "Vendor", "Model", "Connection Type", "Enable", "IP", "PORT",
                        "USER", "Password", "Com Port Settings", "Save", "Open"], "the tab order %r" % names)
        # A label's mnemonic moves the focus to its field.
        d("key", "alt+m")
        deadline = time.time() + 5
        while d("focused")[2] != "Model" and time.time() < deadline:
            time.sleep(0.05)
        check(d("focused")[2] == "Model", "Alt+M focused %r, not the Model list" % d("focused"))

        # One copy only: a second start ends at once with 0 and shows nothing.
        second = run_wine([app])
        check(second.returncode == 0, "the second copy ended with %d" % second.returncode)
        check(d("count", TITLE) == ["1"], "%s windows titled %s" % (d("count", TITLE), TITLE))
        check(first.poll() is None, "the first copy ended when the second started")

        # Tab 1 filled and saved.
        d("set", "Account Key", "  " + ACCOUNT + " ")
        d("choose", "Vendor", VENDORS[0]["Name"])
        d("wait-text", "Vendor", VENDORS[0]["Name"], 5000)
        deadline = time.time() + 30
        while d("items", "Model") != [m["Name"] for m in MODELS["V-ß1"]] and time.time() < deadline:
            time.sleep(0.2)
        d("choose", "Model", "Meridian Ω")
        d("choose", "Connection Type", "TCP/IP")
        d("set", "IP", "127.0.0.1")
        d("set", "PORT", str(pbx_port))
        d("set", "USER", USER)
        d("set", "Password", PASSWORD)
        d("toggle", "Enable")
        d("click", "Save", 1)
        check(d("message")[1] == "Saved..", "the Save message")
        d("dismiss")
        check(d("get", "Account Key") == [ACCOUNT], "the account key is shown trimmed after Save")
        want = {"AccID": ACCOUNT, "PBXVendor1": "V-ß1", "PBXType1": "501", "PBXID1": "1", "PBXEnable1": "1",
                "ConType1": "1", "ConIP1": "127.0.0.1", "ConPort1": str(pbx_port), "ConUser1": USER,
                "ConPassword1": PASSWORD, "FirstSetting1": "1", "FirstSetting": "1", "Login": "1",
                "PackageLevel": "4"}
        for name, value in want.items():
            got = registry(name)
            check(got == ("1", utf16(value)), "%s in the registry: %r, not REG_SZ %r" % (name, got, value))
        check(registry("PBXVendor2") is None, "tab 1's Save wrote channel 2")
        paths = [p for p, _ in Catalogue.requests]
        check(paths[:2] == ["/pbxvendors", "/pbxmodels/V-%C3%9F1"], "catalogue requests %r" % paths)
        for path, headers in Catalogue.requests:
            check(headers.get("User-Agent") == "Mozilla/3.0 (compatible; Indy Library)" and
                  headers.get("Accept") == "text/html, */*", "headers of %s: %r" % (path, headers))

        # The serial settings: Setup lists the ports, Enter is its OK, and
        # the channel's file is written beside the program.
        d("click", "Com Port Settings")
        d("window", "Setup")
        ports = d("items", "Port")
        check(ports[:8] == ["COM%d" % n for n in range(1, 9)], "Setup's ports %r" % ports)
        d("choose", "Baud rate", "19200")
        d("key", "return")
        d("window", TITLE)
        ini = os.path.join(WORK, "comport1.ini")
        deadline = time.time() + 10
        while not os.path.exists(ini) and time.time() < deadline:
            time.sleep(0.1)
        text = open(ini, encoding="latin-1").read() if os.path.exists(ini) else ""
        check("[ComPort1]" in text and "BaudRate=19200" in text, "comport1.ini after Setup: %r" % text)

        # About: the version from the program's own version resource; Escape closes it.
        d("click", "About")
        d("window", "About")
        version = "Ver : " + a.version
        check(version in d("statics"), "About shows %r, not %r" % (d("statics"), version))
        d("key", "escape")
        d("window", TITLE)
        check(d("count", "About") == ["0"], "Escape left the About box open")

        # The connection test on the telnet link: the PBX's bytes in the
        # terminal and the arrival time; the lights follow a serial port only.
        d("click", "Open")
        shown = d("wait-text", "Terminal", "PBX READY", 20000)[0]
        check(shown.startswith("Waiting...\r\n"), "terminal %r" % shown)
        check(any(s.startswith("Last Data Recevied : ") and len(s) > 24 for s in d("statics")),
              "no arrival time: %r" % d("statics"))
        check(d("light", "Rx") == ["Off"] and d("light", "CON") == ["Off"], "a telnet test lit a light")

        # The connection test on a serial link: tab 2 on COM5, a
        # pseudo-terminal. The CON light follows the port.
        _, slave = os.openpty()
        if os.path.lexists(com):
            os.remove(com)
        os.symlink(os.ttyname(slave), com)
        d("tab", "PBX info 2")
        d("choose", "Vendor", VENDORS[1]["Name"])
        deadline = time.time() + 30
        while d("items", "Model") != ["BCM 50"] and time.time() < deadline:
            time.sleep(0.2)
        d("choose", "Model", "BCM 50")
        d("click", "Save", 1)
        check(d("message")[1] == "Saved..", "the Save of tab 2")
        d("dismiss")
        d("click", "Com Port Settings")
        d("window", "Setup")
        d("set", "Port", "COM5")
        d("click", "OK")
        d("window", TITLE)
        d("click", "Open")
        d("wait-light", "CON", "On", 10000)
        # What the PBX sends on it is not checked here: Wine's serial driver
        # delivers nothing read from a pseudo-terminal (the smoke test sees
        # the same), so the receive path is covered by the Linux tests.
        if a.screenshots:
            rect = [int(v) for v in size[2:]]
            subprocess.run(["import", "-display", display, "-window", "root", "-crop",
                            "%dx%d+%d+%d" % (rect[2] - rect[0], rect[3] - rect[1], rect[0], rect[1]),
                            os.path.join(a.screenshots, "settings-win32.png")], check=True)
        d("close")
        first.wait(30)
        check(first.returncode == 0, "the program ended with %s" % first.returncode)

        # A second start shows what was saved, and saving again keeps every byte.
        start_app()
        wait_loaded()
        for label, value in [("Account Key", ACCOUNT), ("Vendor", VENDORS[0]["Name"]), ("Model", "Meridian Ω"),
                             ("Connection Type", "TCP/IP"), ("IP", "127.0.0.1"), ("PORT", str(pbx_port)),
                             ("USER", USER)]:
            check(d("get", label) == [value], "%s shows %r after a new start" % (label, d("get", label)))
        check(d("checked", "Enable") == ["1"], "Enable after a new start")
        d("click", "Save", 1)
        check(d("message")[1] == "Saved..", "the second Save")
        d("dismiss")
        check(registry("ConPassword1") == ("1", utf16(PASSWORD)), "the password after load and Save")
        d("close")
        apps[-1].wait(30)

        # A catalogue that fails: the load says so, and Save keeps the stored
        # vendor and model.
        Catalogue.failing = True
        start_app()
        d("window", TITLE, 60000)
        error = d("message", 60000)
        check("500" in error[1] or "catalogue" in error[1].lower(), "the failed load's message %r" % error[1])
        d("dismiss")
        d("click", "Save", 1)
        refusal = d("message")[1]
        check(refusal != "Saved..", "Save went through without a vendor and model")
        d("dismiss")
        check(registry("PBXVendor1") == ("1", utf16("V-ß1")) and registry("PBXType1") == ("1", utf16("501")),
              "vendor and model after a Save without the catalogue: %r %r" %
              (registry("PBXVendor1"), registry("PBXType1")))
        d("close")
        apps[-1].wait(30)

        # At 144 DPI the layout scales by one and a half.
        reg_import([r"[HKEY_CURRENT_USER\Control Panel\Desktop]", '"LogPixels"=dword:00000090'])
        start_app()
        size = d("window", TITLE, 60000)
        check(size[:2] == ["1136", "863"], "client area at 144 DPI %sx%s, not 1136x863" % tuple(size[:2]))
        d("message", 60000)
        d("dismiss")
        d("close")
        apps[-1].wait(30)
    except Exception as e:  # noqa: BLE001
        failures.append("%s: %s" % (type(e).__name__, e))
        print("FAILED: %s" % failures[-1])
    finally:
        if failures:  # what the screen showed, for the one who reads the failure
            subprocess.run(["import", "-display", display, "-window", "root", os.path.join(WORK, "failure.png")])
        if driver:
            try:
                driver.quit()
            except Exception:  # noqa: BLE001
                driver.p.kill()
        for p in apps:
            if p.poll() is None:
                p.kill()
        reg_import(["[-%s]" % KEY, r"[-HKEY_CURRENT_USER\Software\Wine\Explorer]",
                    r"[HKEY_CURRENT_USER\Control Panel\Desktop]", '"LogPixels"=-'])
        if os.path.lexists(com):
            os.remove(com)
        subprocess.run(["wineserver", "-k"], env=env)
        server.wait()
        xvfb.terminate()
        xvfb.wait()
        os.close(read_end)
        catalogue.shutdown()
        pbx.close()
        log.close()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
