"""Shared harness of the desktop tests: a virtual X display with a window manager, a session bus,
a temporary home folder without XDG variables, and the recording stub (a loopback HTTP server that
records each request's line, Host and Origin, and answers with CORS headers for the origin)."""

import base64
import http.server
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time


class Display:
    """Xvfb at 1920x1200x24 on a free display number, with openbox managing its windows."""

    def __enter__(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1200x24", "-nolisten", "tcp"],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not report its display")
                number += chunk
        self.name = ":" + number.decode().strip()
        self.wm = subprocess.Popen(["openbox"], env={**os.environ, "DISPLAY": self.name},
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self

    def __exit__(self, *exc):
        for process in (self.wm, self.xvfb):
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.name, "-window", "root", str(path)], check=True)


class Home:
    """A temporary home folder, removed at the end, and the environment of a program run in it:
    the caller's environment without any XDG variable, with HOME and DISPLAY set."""

    def __init__(self, display):
        self.display = display

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="vantrel-desktop-")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        self.env.update(HOME=self.path, DISPLAY=self.display.name)
        # The virtual display shares no GPU buffers: WebKit paints nothing through its DMA-BUF
        # renderer there and must use its shared-memory one.
        self.env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1"
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)

    def start(self, argv, **kwargs):
        """Starts `argv` inside a session bus of its own."""
        return subprocess.Popen(["dbus-run-session", "--"] + list(argv), env=self.env, cwd=self.path,
                                start_new_session=True, **kwargs)


class Stub:
    """The recording stub on 127.0.0.1 and `port` (a free one by default). It hands out the queued
    `tasks` one per request of /fixture/next (as JSON, else 204) and serves `pages` (path to
    HTML)."""

    def __init__(self, port=0):
        self.records = []
        self.changed = threading.Condition()
        self.requested_port = port
        self.tasks = []
        self.pages = {}

    def __enter__(self):
        stub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                with stub.changed:
                    stub.records.append({"line": self.requestline, "path": self.path,
                                         "host": self.headers.get("Host"),
                                         "origin": self.headers.get("Origin")})
                    stub.changed.notify_all()
                path = self.path.split("?", 1)[0]
                body = None
                with stub.changed:
                    if path == "/fixture/next" and stub.tasks:
                        body, kind = json.dumps(stub.tasks.pop(0)).encode(), "application/json"
                    elif path in stub.pages:
                        body, kind = stub.pages[path].encode(), "text/html; charset=utf-8"
                self.send_response(200 if body is not None else 204)
                if body is not None:
                    self.send_header("Content-Type", kind)
                    self.send_header("Content-Length", str(len(body)))
                origin = self.headers.get("Origin")
                if origin:
                    self.send_header("Access-Control-Allow-Origin", origin)
                    self.send_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
                    self.send_header("Access-Control-Allow-Headers", "content-type")
                    self.send_header("Vary", "Origin")
                self.end_headers()
                if body is not None:
                    self.wfile.write(body)

            do_GET = do_POST = do_OPTIONS = answer

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.requested_port), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()

    def wait_for(self, predicate, seconds):
        """Waits until `predicate(records)` holds; returns whether it did within `seconds`."""
        deadline = time.monotonic() + seconds
        with self.changed:
            while not predicate(self.records):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.changed.wait(left)
            return True


# The deadline of a wait for a condition: one still false after it is taken for a hang. It lies far
# beyond what a loaded machine takes to get there; how fast a condition comes is a figure of the
# desktop benchmark (bench/desktop.py), never a pass condition.
HANG_S = 60

failures = []


def check(condition, what):
    """Prints the verdict on `what` and records it in `failures` when `condition` is false."""
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def wait(predicate, seconds, step=0.1):
    """Calls `predicate` every `step` seconds until it gives a true value or `seconds` have passed;
    gives its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def stop(process):
    """Ends a process started by Home.start, with its whole group."""
    if process.poll() is None:
        try:
            os.killpg(process.pid, 15)
            process.wait(10)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            os.killpg(process.pid, 9)
            process.wait()


def terminal_input(pane_id, text):
    """Sends `text` as input to the terminal of `pane_id` on a socket of its own, then its close,
    and reads what comes until the server closes it: the server takes a viewer's frames in order,
    so by then the text was taken. A socket closed with output unread would be reset, and the server
    could lose the text with it while still writing the viewer's replay (a pane that floods)."""
    with socket.create_connection(("127.0.0.1", 8787), timeout=HANG_S) as s:
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall((f"GET /panes/{pane_id}/terminal HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                raise RuntimeError("the terminal socket closed during its handshake")
            head += chunk
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise RuntimeError(head.split(b"\r\n", 1)[0].decode())

        def frame(opcode, payload):
            mask = os.urandom(4)
            size = len(payload)
            length = bytes([0x80 | size]) if size < 126 else bytes([0x80 | 126]) + size.to_bytes(2, "big")
            return bytes([0x80 | opcode]) + length + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

        s.sendall(frame(1, json.dumps({"t": "i", "d": text}).encode()))
        s.sendall(frame(8, (1000).to_bytes(2, "big")))
        while s.recv(1 << 20):
            pass
