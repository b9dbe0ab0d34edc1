"""Runs a command under the tests' Wine (wine-test.sh) and collects its output;
waits and the simulated PBX shared by the Windows test drivers."""
import os
import re
import subprocess
import tempfile
import time

WINE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wine-test.sh")


def run_wine(args):
    # Output goes through files, not pipes: the Wine session's own processes
    # (services.exe and the service) inherit the handles and would hold a
    # pipe open long after the command ended.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        code = subprocess.run([WINE] + args, stdin=subprocess.DEVNULL, stdout=out, stderr=err).returncode
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(args, code, out.read().decode(errors="replace"),
                                           err.read().decode(errors="replace"))


def wait_for(condition, seconds=30, step=0.5):
    """True as soon as condition() is, False when `seconds` pass first."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(step)
    return False


def start_pbx(pbxsim, work, name, link, tag):
    """Starts the simulated PBX with the link options `link`; returns the
    process and its telnet port or serial device."""
    out = open(os.path.join(work, name + ".out"), "w+")
    p = subprocess.Popen([pbxsim] + link + ["--rate", "2", "--tag", tag, "--log", os.path.join(work, name + ".log")],
                         stdout=out, stderr=subprocess.STDOUT)
    deadline = time.time() + 20
    while time.time() < deadline:
        out.seek(0)
        m = re.search(r"^pbxsim: (telnet 127\.0\.0\.1 (\d+)|serial (\S+))$", out.read(), re.M)
        if m:
            return p, m.group(2) or m.group(3)
        time.sleep(0.1)
    p.kill()
    raise RuntimeError("pbxsim did not start")
