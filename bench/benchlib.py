"""Shared pieces of the collector benchmarks: a loopback S3 server, the AWS
CLI pointed at it, simulated PBXs, a private settings store and the
collector program. Everything runs on 127.0.0.1 under a temporary folder.

The build folder is $TARVEX_BUILD (default: <repo>/build); build it first
with `cmake --build build --target tarvexcollectorservice tarvexctl pbxsim`.
"""
import asyncio
import atexit
import os
import re
import platform
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD = os.environ.get("TARVEX_BUILD", os.path.join(REPO, "build"))
BIN = os.path.join(BUILD, "bin")
BUCKET = "velloran-US-Main"
ACCID = "BENCH-0001"

_children = []


def _cleanup():
    for p in reversed(_children):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()


atexit.register(_cleanup)
signal.signal(signal.SIGTERM, lambda *_: exit(1))


def program(name):
    path = os.path.join(BIN, name)
    if not os.access(path, os.X_OK):
        raise SystemExit(f"{path} is missing: build it first (see bench/README.md)")
    return path


def spawn(argv, env=None, out=None):
    p = subprocess.Popen(argv, env={**os.environ, **(env or {})}, stdout=out or subprocess.DEVNULL,
                         stderr=subprocess.STDOUT if out else subprocess.DEVNULL, start_new_session=True)
    _children.append(p)
    return p


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for(cond, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.05)
    raise SystemExit(f"timed out waiting for {what}")


class World:
    """A temporary folder with an S3 server, a settings store and an app dir."""

    def __init__(self, keep=False):
        self.dir = tempfile.mkdtemp(prefix="tarvex-bench.")
        if not keep:
            atexit.register(shutil.rmtree, self.dir, True)
        self.app = os.path.join(self.dir, "app")
        os.makedirs(self.app)
        self.settings = os.path.join(self.dir, "settings")
        s3dir = os.path.join(self.dir, "s3")
        os.makedirs(s3dir)
        spawn(["node", os.path.join(REPO, "tests/support/s3rver_launch.js"), os.path.join(REPO, "tools/node_modules"),
               s3dir, BUCKET])
        portfile = os.path.join(s3dir, "port")
        wait_for(lambda: os.path.exists(portfile), 30, "the S3 server")
        self.s3port = int(open(portfile).read())
        self.endpoint = f"http://127.0.0.1:{self.s3port}"
        self.pbxsims = {}  # channel -> pbxsim process

    def aws(self, *args, config=None, check=True, endpoint=None):
        env = {**os.environ, "AWS_ACCESS_KEY_ID": "S3RVER", "AWS_SECRET_ACCESS_KEY": "S3RVER",
               "AWS_DEFAULT_REGION": "us-east-1", "AWS_CONFIG_FILE": config or "/dev/null",
               "AWS_SHARED_CREDENTIALS_FILE": "/dev/null", "AWS_EC2_METADATA_DISABLED": "true", "AWS_PAGER": ""}
        return subprocess.run(["/usr/bin/aws", "--endpoint-url", endpoint or self.endpoint, *args], env=env, check=check,
                              capture_output=True, text=True).stdout

    def set(self, name, value):
        subprocess.run([program("tarvexctl"), "set", name, "-"], input=str(value), text=True, check=True,
                       env={**os.environ, "TARVEX_SETTINGS": self.settings}, stderr=subprocess.DEVNULL)

    def base_settings(self, endpoint=None):
        closed = f"http://127.0.0.1:{closed_port()}"
        for name, value in {"AccID": ACCID, "Login": 1, "PackageLevel": 4, "FirstSetting": 1, "DebugLog": 1,
                            "DebugOutPutType": 1, "ProbeTarget": "127.0.0.1", "UpdateSite": "",
                            "S3AccessKey": "S3RVER", "S3SecretKey": "S3RVER", "S3Endpoint0": endpoint or self.endpoint}.items():
            self.set(name, value)
        for r in range(1, 8):
            self.set(f"S3Endpoint{r}", closed)

    def add_pbx(self, channel, telnet, rate, extra=()):
        d = os.path.join(self.dir, f"pbx{channel}")
        os.makedirs(d, exist_ok=True)
        out = open(os.path.join(d, "out.txt"), "w")
        args = [program("pbxsim"), "--tag", f"C{channel}", "--rate", str(rate), "--log", os.path.join(d, "pbxsim.log"),
                "--sent-file", os.path.join(d, "sent.bin"), *extra]
        if telnet:
            args += ["--telnet", "0"]
        else:
            args += ["--serial", "pty", "--link", os.path.join(d, "tty")]
        self.pbxsims[channel] = spawn(args, out=out)
        outpath = os.path.join(d, "out.txt")
        wait_for(lambda: "pbxsim: " in open(outpath).read(), 10, f"pbxsim {channel}")
        self.set(f"PBXEnable{channel}", 1)
        self.set(f"PBXType{channel}", 100 + channel)
        if telnet:
            port = int(open(outpath).read().split()[3])
            for k, v in {"ConType": 1, "ConIP": "127.0.0.1", "ConPort": port, "ConUser": "", "ConPassword": ""}.items():
                self.set(f"{k}{channel}", v)
        else:
            self.set(f"ConType{channel}", 0)
            with open(os.path.join(self.app, f"comport{channel}.ini"), "w", newline="") as f:
                f.write(f"[ComPort1]\r\nPort={os.path.join(d, 'tty')}\r\nBaudRate=9600\r\nStopBits=1\r\n"
                        "DataBits=8\r\nParity=None\r\nFlowControl=None\r\n")
        return d

    def start_collector(self):
        self.collector = spawn([program("tarvexcollectorservice")],
                               env={"TARVEX_SETTINGS": self.settings, "TARVEX_APP_DIR": self.app},
                               out=open(os.path.join(self.dir, "collector.out"), "w"))
        return self.collector

    def activity_log(self):
        path = os.path.join(self.app, "Log/App/Logs.log")
        return open(path, "rb").read().decode("latin-1") if os.path.exists(path) else ""


class LatencyProxy:
    """A TCP proxy on loopback in front of `port` that makes the link slow:
    every chunk is delivered `rtt / 2` after it arrived, in each direction,
    and a new connection reaches the server one `rtt` after it was made (its
    handshake). Counts the connections made to it and the PUT request lines
    (by path) that pass through it."""

    PUT = re.compile(rb"PUT (\S+) HTTP/1\.1\r\n")

    def __init__(self, port, rtt):
        self.upstream = port
        self.rtt = rtt
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        threading.Thread(target=self._run, args=(ready,), daemon=True).start()
        ready.wait()
        self.endpoint = f"http://127.0.0.1:{self.port}"
        self.reset()

    def reset(self):
        self.connections = 0
        self.puts = {}

    def _run(self, ready):
        asyncio.set_event_loop(self.loop)
        server = self.loop.run_until_complete(asyncio.start_server(self._serve, "127.0.0.1", 0))
        self.port = server.sockets[0].getsockname()[1]
        ready.set()
        self.loop.run_forever()

    async def _serve(self, client_r, client_w):
        self.connections += 1
        await asyncio.sleep(self.rtt)
        try:
            server_r, server_w = await asyncio.open_connection("127.0.0.1", self.upstream)
        except OSError:
            client_w.close()
            return
        await asyncio.gather(self._pump(client_r, server_w, sniff=True), self._pump(server_r, client_w),
                             return_exceptions=True)

    async def _pump(self, reader, writer, sniff=False):
        queue = asyncio.Queue()
        loop = asyncio.get_running_loop()

        async def deliver():
            try:
                while True:
                    due, data = await queue.get()
                    wait = due - loop.time()
                    if wait > 0:
                        await asyncio.sleep(wait)
                    if not data:
                        writer.close()
                        return
                    writer.write(data)
                    await writer.drain()
            except OSError:
                writer.close()

        sender = asyncio.create_task(deliver())
        tail = b""
        try:
            while True:
                data = await reader.read(65536)
                queue.put_nowait((loop.time() + self.rtt / 2, data))
                if not data:
                    break
                if sniff:
                    text = tail + data
                    for m in self.PUT.finditer(text):
                        if m.end() > len(tail):
                            path = m.group(1).decode("latin-1")
                            self.puts[path] = self.puts.get(path, 0) + 1
                    tail = text[-512:]
        except OSError:
            queue.put_nowait((loop.time(), b""))
        await sender


def machine():
    cpu = "unknown CPU"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") // (1 << 20)
    return f"{cpu}, {os.cpu_count()} CPUs, {mem} MiB, {platform.system()} {platform.release()}"
