"""The desktop program under Xvfb: start-up with its server, the window and its saved state, the
stop on close and on signals, the backend failure with a stub holding the port, floods of refused
connections, the script bridge and the drag regions, and the fatal start-up errors. Every run holds 127.0.0.1:8787.

    window_test.py <vantrel-fixture> <vantrel> <artifact folder>"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import HANG_S, check, failures, wait  # noqa: E402

IDENTIFIER = "com.dravelin.vantrel"
STATE_KEYS = ["width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated", "fullscreen"]
FRAME_PAGE = """<!DOCTYPE html><script>
const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vantrel;
const report = (name, value) => fetch(`/fixture/${name}?${encodeURIComponent(value)}`);
if (!channel) report("frame", "no handler");
else channel.postMessage({command: "app_version", args: null}).then(
  (v) => report("frame", "answered " + JSON.stringify(v)),
  (e) => report("frame", "refused " + String(e && e.message !== undefined ? e.message : e)));
</script>"""

def x(display, *argv):
    return subprocess.run(list(argv), env={**os.environ, "DISPLAY": display.name}, capture_output=True,
                          text=True).stdout


def port_free():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", 8787))
        return True
    except OSError:
        return False
    finally:
        s.close()


def session_left(sid):
    """Processes still in the session `sid`."""
    out = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                if os.getsid(int(pid)) == sid:
                    out.append(int(pid))
            except OSError:
                pass
    return out


class Run:
    """The program started in `home` under a session bus, its stdout and stderr in files."""

    def __init__(self, program, home, artifacts, name, env=None):
        self.out_path = os.path.join(artifacts, name + ".out")
        self.err_path = os.path.join(artifacts, name + ".err")
        self.out = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        saved = home.env
        if env is not None:
            home.env = env
        self.process = home.start([program], stdout=self.out, stderr=self.err)
        home.env = saved
        self.name = os.path.basename(program)[:15]

    def pid(self):
        """The program's own process (a child of the session bus runner)."""
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open(f"/proc/{entry}/comm") as f:
                    comm = f.read().strip()
            except OSError:
                continue
            if int(fields[1]) == self.process.pid and comm == self.name:
                return int(entry)
        return None

    def stdout(self):
        self.out.flush()
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def glib_complaints(self):
        """The lines of GLib criticals and warnings (any domain's "-CRITICAL **" or "-WARNING **", or
        the bare "CRITICAL **" of a program without a log domain) in the run's output."""
        return [l for l in (self.stdout() + self.stderr()).splitlines() if re.search(r"(CRITICAL|WARNING) \*\*", l)]

    def window(self, display, seconds=HANG_S):
        return wait(lambda: x(display, "xdotool", "search", "--onlyvisible", "--name", "^Vantrel$").split(),
                    seconds)

    def end(self, seconds):
        """The exit status within `seconds`, else None (and the group is killed)."""
        try:
            return self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            harness.stop(self.process)
            return None


def geometry(display, window):
    out = x(display, "xwininfo", "-id", window)
    def field(name):
        m = re.search(name + r":\s+(-?\d+)", out)
        return int(m.group(1)) if m else None
    return {k: field(n) for k, n in (("x", "Absolute upper-left X"), ("y", "Absolute upper-left Y"),
                                     ("width", "Width"), ("height", "Height"))}


def maximized(display, window):
    return "_NET_WM_STATE_MAXIMIZED_VERT" in x(display, "xprop", "-id", window, "_NET_WM_STATE")


def state_file(home):
    return os.path.join(home.path, ".config", IDENTIFIER, ".window-state.json")


def read_state(home):
    try:
        with open(state_file(home)) as f:
            text = f.read()
        return text, json.loads(text, object_pairs_hook=lambda pairs: pairs)
    except (OSError, ValueError):
        return None, None


def write_state(home, text):
    os.makedirs(os.path.dirname(state_file(home)), exist_ok=True)
    with open(state_file(home), "w") as f:
        f.write(text)


def state_of(width, height, x_, y_, maximized_=False, visible=True, decorated=True):
    return json.dumps({"main": {"width": width, "height": height, "x": x_, "y": y_, "prev_x": x_, "prev_y": y_,
                                "maximized": maximized_, "visible": visible, "decorated": decorated,
                                "fullscreen": False}}, indent=2)


def start_with_server(fixture, display, artifacts):
    with harness.Home(display) as home:
        run = Run(fixture, home, artifacts, "start")
        pid = wait(run.pid, HANG_S)
        listening = wait(lambda: pid and f"pid={pid}," in subprocess.run(
            ["ss", "-ltnpH", "sport = :8787"], capture_output=True, text=True).stdout, HANG_S)
        check(bool(listening), "the program's pid listens on 8787")
        db = os.path.join(home.path, ".local", "share", IDENTIFIER, "corvelane.db")
        check(os.path.exists(db) and (os.stat(db).st_mode & 0o777) == 0o600, "the database exists with mode 600")
        log = os.path.join(home.path, ".local", "state", IDENTIFIER, "Vantrel.log")
        line = "[app_lib::server][INFO] Vantrel backend listening on 127.0.0.1:8787"
        found = wait(lambda: os.path.exists(log) and line in open(log).read(), HANG_S)
        check(bool(found), "the listening line is in the log")
        log_lines = [l for l in open(log).read().splitlines() if line in l]
        check(bool(log_lines) and log_lines[0] in run.stdout().splitlines(), "the same listening line is on stdout")
        established = wait(lambda: "8787" in subprocess.run(
            ["ss", "-tnH", "state", "established", "dport = :8787"], capture_output=True, text=True).stdout, 15)
        check(bool(established), "the page holds an established connection to 8787")
        window = run.window(display)
        check(bool(window), "the window is shown")
        if window:
            w = window[0]
            check("program specified minimum size: 1100 by 680" in x(display, "xprop", "-id", w, "WM_NORMAL_HINTS"),
                  "the minimum size hint is 1100 by 680")
            g = geometry(display, w)
            check(g["width"] == 1600 and g["height"] == 1000, f"first start is 1600x1000 (got {g})")
            cx, cy = g["x"] + g["width"] / 2, g["y"] + g["height"] / 2
            check(abs(cx - 960) <= 30 and abs(cy - 600) <= 30, f"the window is centred (centre {cx},{cy})")
            check('_NET_WM_NAME(UTF8_STRING) = "Vantrel"' in x(display, "xprop", "-id", w, "_NET_WM_NAME"),
                  "_NET_WM_NAME is Vantrel")
            icon = x(display, "xprop", "-id", w, "_NET_WM_ICON")
            check(re.findall(r"Icon \((\d+) x (\d+)\)", icon) == [("32", "32")], "_NET_WM_ICON holds one 32x32 image")
            display.screenshot(os.path.join(artifacts, "start.png"))
            sid = os.getsid(run.process.pid)
            x(display, "wmctrl", "-c", "Vantrel")
            code = run.end(HANG_S)
            check(code == 0, f"wmctrl -c: exit 0 (got {code})")
            left = wait(lambda: not session_left(sid), HANG_S)
            check(bool(left), f"no process of the program is left ({session_left(sid)})")
            text, pairs = read_state(home)
            main = dict(pairs[0][1]) if pairs else {}
            check(pairs is not None and [k for k, _ in pairs[0][1]] == STATE_KEYS, "the state's keys are in order")
            check(main.get("width") == 1600 and main.get("height") == 1000, f"the state holds 1600x1000 ({main})")
        else:
            run.end(0)
        with open(log) as f:
            check("Rejected non-local" not in f.read(), "no \"Rejected non-local\" line in the log")
        complaints = run.glib_complaints()
        check(not complaints, f"a start and close log no GLib critical or warning ({complaints})")
        check(wait(port_free, HANG_S), "8787 is free after the exit")


def restored(fixture, display, artifacts):
    cases = [
        ("size", state_of(1300, 800, 100, 80), lambda g, m: g["width"] == 1300 and g["height"] == 800 and not m),
        ("maximized", state_of(1300, 800, 100, 80, maximized_=True), lambda g, m: m),
        ("hidden undecorated", state_of(1300, 800, 100, 80, visible=False, decorated=False),
         lambda g, m: g["width"] == 1300 and g["height"] == 800),
        ("garbage", "{\"main\": [1, 2", lambda g, m: g["width"] == 1600 and g["height"] == 1000),
        ("off screen", state_of(1300, 800, 5000, 4000),
         lambda g, m: abs(g["x"] + 650 - 960) <= 30 and abs(g["y"] + 400 - 600) <= 30),
    ]
    for name, text, expected in cases:
        with harness.Home(display) as home:
            write_state(home, text)
            run = Run(fixture, home, artifacts, "restore-" + name.replace(" ", "-"))
            window = run.window(display)
            ok = False
            if window:
                time.sleep(1)
                w = window[0]
                g = geometry(display, w)
                m = maximized(display, w)
                decorated = x(display, "xprop", "-id", w, "_NET_FRAME_EXTENTS").count(",") == 3
                ok = expected(g, m) and decorated
                print("  ", name, g, "maximized" if m else "", "decorated" if decorated else "undecorated")
                x(display, "wmctrl", "-c", "Vantrel")
            code = run.end(HANG_S)
            check(ok and code == 0, f"a saved state ({name}) gives a normal window as saved")
            if name == "maximized":
                _, pairs = read_state(home)
                main = dict(pairs[0][1]) if pairs else {}
                check(main.get("maximized") is True and main.get("width") == 1300,
                      f"a maximized window keeps its former size in the state ({main})")


def stops(fixture, display, artifacts):
    for name, sig in (("SIGTERM", signal.SIGTERM), ("SIGINT", signal.SIGINT), ("SIGHUP", signal.SIGHUP)):
        with harness.Home(display) as home:
            run = Run(fixture, home, artifacts, "stop-" + name)
            window = run.window(display)
            pid = run.pid()
            if window and pid:
                time.sleep(1)
                os.kill(pid, sig)
            code = run.end(HANG_S)
            text, pairs = read_state(home)
            check(code == 0 and pairs is not None, f"{name}: exit 0 with the state written (got {code})")
    with harness.Home(display) as home:
        run = Run(fixture, home, artifacts, "close-at-map")
        window = run.window(display)
        if window:
            x(display, "wmctrl", "-c", "Vantrel")
        code = run.end(HANG_S)
        check(code == 0 and wait(port_free, HANG_S), f"closed at map: exit 0 and 8787 free (got {code})")


def with_stub(fixture, display, artifacts):
    with harness.Home(display) as home, harness.Stub(8787) as stub:
        stub.pages["/fixture/frame"] = FRAME_PAGE
        run = Run(fixture, home, artifacts, "stub")
        window = run.window(display)
        time.sleep(10)
        check(run.process.poll() is None, "with a stub on 8787 the program is alive after 10 s")
        log = os.path.join(home.path, ".local", "state", IDENTIFIER, "Vantrel.log")
        with open(log) as f:
            lines = [l for l in f.read().splitlines() if "][app_lib" in l]
        expected = ["[app_lib::server][ERROR] Cannot listen on 127.0.0.1:8787:",
                    "[app_lib::server][ERROR]",
                    "[app_lib][ERROR] Vantrel backend unavailable: Internal server error"]
        check(len(lines) == 3 and all(e in l for e, l in zip(expected, lines)), f"the log's three lines ({lines})")
        check(any(r["origin"] == "vantrel://localhost" for r in stub.records), "the stub saw Origin: vantrel://localhost")

        def reports(name):
            out = []
            for r in list(stub.records):
                parsed = urllib.parse.urlsplit(r["path"])
                if parsed.path == "/fixture/" + name:
                    out.append(urllib.parse.unquote(parsed.query))
            return out

        check(reports("marker") == ["1"], f"the page sees the bridge: marker 1 ({reports('marker')})")
        check(reports("listen") == ["function true"], f"listen answers an unlisten function ({reports('listen')})")
        tasks = [
            ({"command": "app_version"}, {"ok": True, "value": "0.1.0"}),
            ({"command": "dialog_save"}, {"ok": False, "error": "Command not found"}),
            ({"command": "set_size", "args": {"width": 10}}, {"ok": False, "error": "Command not found"}),
            ({"attempt": "alert"}, {"ok": True, "value": "alert returned"}),
            ({"attempt": "popup"}, {"ok": True, "value": "no window"}),
            ({"attempt": "navigate"}, {"ok": True, "value": "vantrel://localhost/index.html"}),
        ]
        for i, (task, _) in enumerate(tasks):
            with stub.changed:
                stub.tasks.append({"id": i, **task})
        done = wait(lambda: len(reports("answer")) >= len(tasks), HANG_S)
        answers = {a["id"]: a for a in map(json.loads, reports("answer"))}
        for i, (task, expected) in enumerate(tasks):
            got = {k: v for k, v in answers.get(i, {}).items() if k != "id"}
            check(bool(done) and got == expected, f"bridge {task}: {expected} (got {got})")
        check([r for r in reports("frame") if r] == ["refused Command not allowed"],
              f"the sandboxed frame's call is not allowed ({reports('frame')})")
        paths = [urllib.parse.urlsplit(r["path"]).path for r in stub.records]
        check("/fixture/away" not in paths and "/fixture/popup" not in paths,
              "no request from the navigation or popup attempt")
        windows = x(display, "xdotool", "search", "--onlyvisible", "--name", ".").split()
        check(len([w for w in windows if x(display, "xdotool", "getwindowname", w).strip()]) <= 2,
              "no second window or dialog appeared")
        display.screenshot(os.path.join(artifacts, "stub.png"))
        if window:
            drags(display, window[0])
        x(display, "wmctrl", "-c", "Vantrel")
        check(run.end(HANG_S) == 0, "with a stub on 8787 the program still exits 0")


def floods(fixture, display, artifacts):
    """400 connections of another local user and 400 requests of a foreign page's origin leave the
    log whole: each kind adds the line of its first refusal and, at the stop, the count of the rest."""
    if os.geteuid() != 0:
        print("skip floods: needs root to add a local account")
        return
    user = f"cvl{os.getpid()}"
    if subprocess.run(["useradd", "-M", "-N", "-s", "/usr/sbin/nologin", user]).returncode != 0:
        check(False, "floods: a local account can be added")
        return
    try:
        with harness.Home(display) as home:
            # The client, where the other user can read it.
            client = os.path.join(home.path, "refused-client")
            shutil.copyfile(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "stubs", "refused-client"),
                            client)
            os.chmod(home.path, 0o755)
            os.chmod(client, 0o644)
            run = Run(fixture, home, artifacts, "floods")
            log = os.path.join(home.path, ".local", "state", IDENTIFIER, "Vantrel.log")
            listening = "[app_lib::server][INFO] Vantrel backend listening on 127.0.0.1:8787"
            check(bool(wait(lambda: os.path.exists(log) and listening in open(log).read(), HANG_S)),
                  "floods: the program listens")
            cases = [("another user's connections", ["runuser", "-u", user, "--"], "",
                      "Refused a loopback connection of another local user"),
                     ("a foreign page's requests", [], "http://evil.example", "Rejected non-local API origin or host")]
            for name, prefix, origin, _ in cases:
                out = subprocess.run(prefix + ["/usr/bin/python3", client, "8787", "400", "0", origin],
                                     capture_output=True, text=True)
                check(out.stdout == "forbidden=400\n",
                      f"floods: {name} are answered 403 ({out.stdout.strip()}{out.stderr.strip()})")
            pid = run.pid()
            if pid:
                os.kill(pid, signal.SIGTERM)
            check(run.end(HANG_S) == 0, "floods: exit 0")
            text = open(log).read()
            check(listening in text, "floods: the log still holds its first line")
            for name, _, _, message in cases:
                lines = [l.split("[WARN] ", 1)[1] for l in text.splitlines() if f"[WARN] {message}" in l]
                held = [re.fullmatch(re.escape(message) + r" \((\d+) more since the last such line\)", l)
                        for l in lines if l != message]
                counted = (len(lines) - len(held)) + sum(int(m.group(1)) for m in held if m)
                check(len(lines) <= 3 and all(held) and counted == 400,
                      f"floods: {name} give {len(lines)} lines counting {counted}")
    finally:
        subprocess.run(["userdel", user])


def drags(display, w):
    """The fixture's header (80 px high, its button at 200..320 by 20..60 of the view) drags the window.
    The menu bar (20 to 40 px) lies above the view: y 65 of the window is inside the button's rows."""
    def drag(px, py):
        before = geometry(display, w)
        ax, ay = before["x"] + px, before["y"] + py
        x(display, "xdotool", "mousemove", str(ax), str(ay), "sleep", "0.3", "mousedown", "1", "sleep", "0.3",
          "mousemove", str(ax + 5), str(ay + 5), "sleep", "0.3",
          "mousemove", str(ax + 60), str(ay + 40), "sleep", "0.3",
          "mousemove", str(ax + 120), str(ay + 80), "sleep", "0.5", "mouseup", "1", "sleep", "0.5")
        after = geometry(display, w)
        return after["x"] - before["x"], after["y"] - before["y"]

    dx, dy = drag(600, 65)
    check(dx > 50 and dy > 30, f"the header drags the window (moved {dx},{dy})")
    dx, dy = drag(260, 65)
    check(dx == 0 and dy == 0, f"the header's button does not drag (moved {dx},{dy})")
    g = geometry(display, w)
    x(display, "xdotool", "mousemove", str(g["x"] + 600), str(g["y"] + 65), "sleep", "0.3", "click", "--repeat", "2",
      "--delay", "80", "1")
    check(wait(lambda: maximized(display, w), HANG_S), "a double click on the header maximizes")
    time.sleep(1)  # past the double-click time: the next two clicks are a new double click
    g = geometry(display, w)
    x(display, "xdotool", "mousemove", str(g["x"] + 600), str(g["y"] + 65), "sleep", "0.3", "click", "--repeat", "2",
      "--delay", "80", "1")
    check(wait(lambda: not maximized(display, w), HANG_S), "a second double click restores")


def corners(vantrel, display, artifacts):
    """The real page's window paints #0a0a0b at its corners once mapped. How soon is a figure of the
    desktop benchmark, not a pass condition here: a loaded machine may take longer than a second."""
    with harness.Home(display) as home:
        run = Run(vantrel, home, artifacts, "corners")
        window = run.window(display)
        shot = os.path.join(artifacts, "corners.png")
        if window:
            mapped = time.monotonic()

            def colours_now():
                display.screenshot(shot)
                g = geometry(display, window[0])
                found = []
                for px, py in ((g["x"] + 2, g["y"] + 2), (g["x"] + g["width"] - 3, g["y"] + 2),
                               (g["x"] + 2, g["y"] + g["height"] - 3),
                               (g["x"] + g["width"] - 3, g["y"] + g["height"] - 3)):
                    found.append(subprocess.run(["convert", shot, "-format", f"%[hex:p{{{px},{py}}}]", "info:"],
                                                capture_output=True, text=True).stdout.strip()[:6].upper())
                return found

            colours = colours_now()
            while colours != ["0A0A0B"] * 4 and time.monotonic() - mapped < HANG_S:
                time.sleep(0.2)
                colours = colours_now()
            check(colours == ["0A0A0B"] * 4,
                  f"the corners are #0A0A0B after map ({colours}, {time.monotonic() - mapped:.1f} s)")
            x(display, "wmctrl", "-c", "Vantrel")
        check(run.end(HANG_S) == 0, "vantrel exits 0 on close")
        complaints = run.glib_complaints()
        check(not complaints, f"vantrel logs no GLib critical or warning ({complaints})")


def fatal(fixture, display, artifacts):
    with harness.Home(display) as home:
        old = os.path.join(home.path, ".local", "share", "com.dravelin.corvelane")
        os.makedirs(old)
        with open(os.path.join(old, "corvelane.db"), "w") as f:
            f.write("old")
        env = {k: v for k, v in home.env.items() if k != "DISPLAY"}
        run = Run(fixture, home, artifacts, "no-display", env)
        code = run.end(HANG_S)
        err = run.stderr().splitlines()
        err = [l for l in err if l.startswith("Vantrel")]
        check(code == 101, f"no display: status 101 (got {code})")
        check(len(err) == 2 and "carried the data over" in err[0], f"the carry-over's line comes first ({err})")
    with harness.Home(display) as home:
        state = os.path.join(home.path, "state-file")
        with open(state, "w") as f:
            f.write("x")
        env = dict(home.env, XDG_STATE_HOME=state)
        run = Run(fixture, home, artifacts, "state-file", env)
        code = run.end(HANG_S)
        check(code == 101 and len(run.stderr().strip().splitlines()) >= 1,
              f"XDG_STATE_HOME a file: status 101 (got {code})")
    with harness.Home(display) as home:
        env = {k: v for k, v in home.env.items() if k != "HOME"}
        before = set(os.listdir(home.path))
        run = Run(fixture, home, artifacts, "no-home", env)
        code = run.end(HANG_S)
        check(code == 101, f"HOME unset: status 101 (got {code})")
        check(set(os.listdir(home.path)) - before == set(), "HOME unset: nothing created in the working folder")


def main():
    fixture, vantrel, artifacts = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(artifacts, exist_ok=True)
    with harness.Display() as display:
        for step in (lambda: start_with_server(fixture, display, artifacts),
                     lambda: restored(fixture, display, artifacts),
                     lambda: stops(fixture, display, artifacts),
                     lambda: with_stub(fixture, display, artifacts),
                     lambda: floods(fixture, display, artifacts),
                     lambda: corners(vantrel, display, artifacts),
                     lambda: fatal(fixture, display, artifacts)):
            step()
    strings = subprocess.run(["strings", "-a", vantrel], capture_output=True, text=True).stdout
    count = sum(1 for l in strings.splitlines() if "localhost:3880" in l or "'unsafe-eval'" in l)
    check(count == 0, f"vantrel holds no development address or policy ({count})")
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
