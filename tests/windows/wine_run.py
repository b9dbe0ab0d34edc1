"""Runs a command under the tests' Wine (wine-test.sh) and collects its output."""
import os
import subprocess
import tempfile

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
