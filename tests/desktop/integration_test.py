"""The desktop program's integration with the desktop under Xvfb: the menu and its keys, the
update commands, notifications through a stub server, the window badge and the attention request,
the About window, the folder dialog and file drops from another program. Every run holds 127.0.0.1:8787 (the
recording stub has it, so the page's reports reach the test).

    integration_test.py <vantrel-fixture> <artifact folder>"""

import json
import os
import shutil
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import window_test as w  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
check, wait, x, HANG_S = w.check, w.wait, w.x, w.HANG_S
BADGE_FRAME = """<!DOCTYPE html><script>
const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vantrel;
const report = (name, value) => fetch(`/fixture/${name}?${encodeURIComponent(value)}`);
if (!channel) report("frame", "no handler");
else channel.postMessage({command: "set_badge", args: {count: 7}}).then(
  (v) => report("frame", "answered " + JSON.stringify(v)),
  (e) => report("frame", "refused " + String(e && e.message !== undefined ? e.message : e)));
</script>"""


def gi_python():
    """A Python with python3-gi: the system's, where the test's own may lack it."""
    for candidate in ("/usr/bin/python3", sys.executable):
        if candidate and subprocess.run([candidate, "-c", "import gi"], capture_output=True).returncode == 0:
            return candidate
    return None


class Session(w.Run):
    """The program in its own session bus, with dbus-monitor watching launcher signals and, when
    `notifications`, the stub notification server owning its name before the program starts."""

    def __init__(self, program, home, artifacts, name, notifications):
        self.notes_path = os.path.join(artifacts, name + ".notes")
        self.monitor_path = os.path.join(artifacts, name + ".monitor")
        script = ('dbus-monitor "type=signal,interface=com.canonical.Unity.LauncherEntry" > "$MONITOR" 2>&1 &\n'
                  'if [ -n "$NOTIFY_STUB" ]; then\n'
                  '  "$GI_PYTHON" "$NOTIFY_STUB" > "$NOTES" 2>&1 &\n'
                  '  for i in $(seq 100); do grep -q ready "$NOTES" && break; sleep 0.1; done\n'
                  'fi\n'
                  'sleep 0.5\n'
                  'exec "$PROGRAM"\n')
        env = dict(home.env, MONITOR=self.monitor_path, NOTES=self.notes_path, PROGRAM=program,
                   GI_PYTHON=gi_python() or "python3",
                   NOTIFY_STUB=os.path.join(HERE, "notify_stub.py") if notifications else "")
        self.out_path = os.path.join(artifacts, name + ".out")
        self.err_path = os.path.join(artifacts, name + ".err")
        self.out = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        saved = home.env
        home.env = env
        self.process = home.start(["sh", "-c", script], stdout=self.out, stderr=self.err)
        home.env = saved
        self.name = os.path.basename(program)[:15]

    def notes(self):
        try:
            with open(self.notes_path) as f:
                return [json.loads(l) for l in f.read().splitlines() if l.startswith("{")]
        except OSError:
            return []

    def launcher_signals(self):
        try:
            with open(self.monitor_path) as f:
                text = f.read()
        except OSError:
            return []
        return [block for block in text.split("signal ")[1:] if "member=Update" in block]


class Page:
    """The fixture page's reports through the recording stub, and its bridge calls."""

    def __init__(self, stub):
        self.stub = stub
        self.next_id = 0

    def reports(self, name):
        out = []
        for r in list(self.stub.records):
            parsed = urllib.parse.urlsplit(r["path"])
            if parsed.path == "/fixture/" + name:
                out.append(urllib.parse.unquote(parsed.query))
        return out

    def send(self, task):
        i = self.next_id
        self.next_id += 1
        with self.stub.changed:
            self.stub.tasks.append({"id": i, **task})
        return i

    def answer(self, i, seconds=HANG_S):
        def found():
            for a in map(json.loads, self.reports("answer")):
                if a["id"] == i:
                    return a
            return None
        got = wait(found, seconds)
        return {k: v for k, v in got.items() if k != "id"} if got else None

    def call(self, task, seconds=HANG_S):
        return self.answer(self.send(task), seconds)

    def events(self, name):
        return [e["payload"] for e in map(json.loads, self.reports("event")) if e["name"] == name]


def window_prop(display, win, name, fmt=None):
    argv = ["xprop", "-id", win] + (["-f", name, fmt, " $0"] if fmt else []) + [name]
    return x(display, *argv)


def urgent(display, win):
    out = window_prop(display, win, "WM_HINTS", "32i").split()
    try:
        return int(out[-1]) & 256 != 0
    except (IndexError, ValueError):
        return False


def net_state(display, win):
    return window_prop(display, win, "_NET_WM_STATE")


def activate(display, win):
    x(display, "xdotool", "windowactivate", "--sync", win)
    time.sleep(0.3)


def keys(display, win, page, run, home, artifacts):
    activate(display, win)
    x(display, "xdotool", "key", "F10")
    x(display, "xdotool", "key", "ctrl+q")
    got = wait(lambda: {"F10", "Ctrl+KeyQ"} <= set(page.reports("key")), HANG_S)
    check(bool(got), f"F10 and Ctrl+Q reach the page ({page.reports('key')})")
    check(run.process.poll() is None, "Ctrl+Q does not quit")
    # The Edit menu's Copy key is the window's; plain Ctrl+C and Ctrl+V stay the page's. The Paste key
    # reaches the page, in order with the keys around it (the page pastes into a terminal).
    x(display, "xdotool", "key", "ctrl+c", "ctrl+v", "ctrl+shift+c", "ctrl+shift+v", "ctrl+shift+k")
    got = wait(lambda: {"Ctrl+KeyC", "Ctrl+KeyV", "Ctrl+Shift+KeyV", "Ctrl+Shift+KeyK"} <= set(page.reports("key")), HANG_S)
    reported = page.reports("key")
    check(bool(got) and "Ctrl+Shift+KeyC" not in reported
          and reported.index("Ctrl+KeyV") < reported.index("Ctrl+Shift+KeyV") < reported.index("Ctrl+Shift+KeyK"),
          f"Ctrl+Shift+C is the menu's; Ctrl+C, Ctrl+V, Ctrl+Shift+V and Ctrl+Shift+K reach the page in order ({reported})")
    x(display, "xdotool", "key", "F11")
    check(bool(wait(lambda: "_NET_WM_STATE_FULLSCREEN" in net_state(display, win), HANG_S)), "F11 makes the window full screen")
    x(display, "xdotool", "key", "F11")
    check(bool(wait(lambda: "_NET_WM_STATE_FULLSCREEN" not in net_state(display, win), HANG_S)), "F11 again leaves it")
    activate(display, win)
    x(display, "xdotool", "key", "ctrl+shift+m")
    check(bool(wait(lambda: "_NET_WM_STATE_HIDDEN" in net_state(display, win), HANG_S)), "Ctrl+Shift+M iconifies")
    x(display, "xdotool", "windowmap", win)
    activate(display, win)
    check(bool(wait(lambda: "_NET_WM_STATE_HIDDEN" not in net_state(display, win), HANG_S)), "the window comes back")


def about(display, win, artifacts):
    """About from the menu bar: the first title opened by a click, its first item chosen by keys."""
    g = w.geometry(display, win)
    activate(display, win)
    x(display, "xdotool", "mousemove", str(g["x"] + 30), str(g["y"] + 12), "sleep", "0.3", "click", "1")
    time.sleep(0.8)
    x(display, "xdotool", "key", "Down", "sleep", "0.3", "key", "Return")
    dialog = wait(lambda: x(display, "xdotool", "search", "--onlyvisible", "--name", "^About Vantrel$").split(), HANG_S)
    time.sleep(0.5)
    display.screenshot(os.path.join(artifacts, "about.png"))
    check(bool(dialog), "About opens from the menu bar (about.png)")
    if dialog:
        activate(display, dialog[0])
        x(display, "xdotool", "key", "Escape")
        gone = wait(lambda: not x(display, "xdotool", "search", "--onlyvisible", "--name", "^About Vantrel$").strip(), HANG_S)
        check(bool(gone), "Escape closes About")


def choose_by_typing(display, page, title, target, artifacts):
    """One pick_folder answered by Ctrl+L, the typed path and Return; None when the chooser did not
    answer (a key lost on a loaded machine leaves it open: it is closed with Escape then)."""
    i = page.send({"command": "pick_folder", "args": {"title": title}})
    dialog = wait(lambda: x(display, "xdotool", "search", "--onlyvisible", "--name", f"^{title}$").split(), HANG_S)
    if not dialog:
        return "no dialog"
    activate(display, dialog[0])
    # The chooser opens on its recent files, where a typed path chooses nothing: Alt+Home
    # shows the home folder first.
    x(display, "xdotool", "key", "alt+Home")
    time.sleep(0.8)
    x(display, "xdotool", "key", "ctrl+l")
    time.sleep(0.5)
    x(display, "xdotool", "type", "--delay", "30", target)
    time.sleep(0.8)
    display.screenshot(os.path.join(artifacts, "folder.png"))
    x(display, "xdotool", "key", "Return")
    got = page.answer(i, HANG_S)
    if got is None:
        activate(display, dialog[0])
        x(display, "xdotool", "key", "Escape")
        page.answer(i, HANG_S)
    return got


def folders(display, win, page, home, artifacts):
    target = os.path.join(home.path, "chosen folder")
    os.makedirs(target)
    # Typing into another program's window can lose a key under load: up to three choices.
    for _ in range(3):
        got = choose_by_typing(display, page, "Choose a project", target, artifacts)
        if got == {"ok": True, "value": target} or got == "no dialog":
            break
    check(got != "no dialog", "pick_folder opens a dialog with the title")
    check(got == {"ok": True, "value": target}, f"Ctrl+L, a path and Return answer the path ({got})")
    i = page.send({"command": "pick_folder", "args": {"title": "Choose again"}})
    dialog = wait(lambda: x(display, "xdotool", "search", "--onlyvisible", "--name", "^Choose again$").split(), HANG_S)
    if dialog:
        activate(display, dialog[0])
        x(display, "xdotool", "key", "Escape")
    got = page.answer(i, HANG_S)
    check(got == {"ok": True, "value": None}, f"Escape answers null ({got})")


def drops(display, win, page, home, artifacts):
    """Drags from a GTK drag source of another process: XDND cannot be typed, the pointer moves."""
    files = [os.path.join(home.path, "with blank.txt"), os.path.join(home.path, "plain.txt")]
    for f in files:
        open(f, "w").close()
    uris = ["file://" + urllib.parse.quote(f) for f in files]
    helper = subprocess.Popen([gi_python(), os.path.join(HERE, "drag_source.py")] + uris,
                              env={**home.env, "DISPLAY": display.name}, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        source = wait(lambda: x(display, "xdotool", "search", "--onlyvisible", "--name", "^drag-source$").split(), HANG_S)
        check(bool(source), "the drag source helper is shown")
        if not source:
            return
        activate(display, source[0])
        sg = w.geometry(display, source[0])
        g = w.geometry(display, win)
        sx, sy = sg["x"] + 100, sg["y"] + 100
        tx, ty = g["x"] + g["width"] // 2, g["y"] + g["height"] // 2
        steps = ["mousemove", str(sx), str(sy), "sleep", "0.3", "mousedown", "1", "sleep", "0.3"]
        # Small steps: the drag starts past GTK's threshold, and the target sees motion over it.
        for k in range(1, 21):
            steps += ["mousemove", str(sx + (tx - sx) * k // 20), str(sy + (ty - sy) * k // 20), "sleep", "0.05"]
        steps += ["sleep", "0.5", "mousemove", str(tx + 5), str(ty + 5), "sleep", "0.5", "mouseup", "1", "sleep", "1"]
        x(display, "xdotool", *steps)
        got = wait(lambda: any(e["type"] == "drop" for e in page.events("file-drop")), HANG_S)
        events = page.events("file-drop")
        types = [e["type"] for e in events]
        check(bool(got) and types[0] == "enter" and "over" in types and types[-1] == "drop",
              f"enter, over and drop arrive in order ({types})")
        dropped = [e for e in events if e["type"] == "drop"]
        if dropped:
            d = dropped[-1]
            check(d["paths"] == files, f"the drop carries both paths ({d['paths']})")
            inside = 0 <= d["x"] <= g["width"] and 0 <= d["y"] <= g["height"]
            check(inside, f"x and y lie inside the window ({d['x']}, {d['y']})")
        here = page.call({"attempt": "location"})
        check(here == {"ok": True, "value": "vantrel://localhost/index.html"} and page.reports("ran") == ["module"],
              f"the drop navigates nowhere ({here})")
    finally:
        helper.terminate()
        helper.wait()


def with_notifications(fixture, display, artifacts):
    with harness.Home(display) as home, harness.Stub(8787) as stub:
        stub.pages["/fixture/frame"] = BADGE_FRAME
        run = Session(fixture, home, artifacts, "integration", True)
        page = Page(stub)
        window = run.window(display, 30)
        ready = wait(lambda: page.reports("listen"), HANG_S)
        check(bool(window) and bool(ready), "the window and the page are up")
        if not (window and ready):
            run.end(0)
            return
        win = window[0]
        started = time.monotonic()

        status = '{"running":false,"version":null}'
        for _ in range(2):
            got = page.call({"command": "update_status"})
            # The text's member order is a unit test's: the reply reaches the page as an object.
            check(got == {"ok": True, "value": json.loads(status)}, f"update_status answers {status} ({got})")
        check(page.call({"command": "check_for_updates"}) == {"ok": True, "value": None}, "check_for_updates: null")

        check(page.call({"command": "notification_permitted"}) == {"ok": True, "value": True},
              "notification_permitted: true with a server")
        check(page.call({"command": "notification_request"}) == {"ok": True, "value": "granted"},
              "notification_request: granted with a server")
        sent = page.call({"command": "notification_send", "args": {"title": "Pane <one>", "body": "<b>& done"}})
        check(sent == {"ok": True, "value": None}, f"notification_send answers null ({sent})")
        notes = wait(lambda: run.notes(), HANG_S) or []
        first = notes[0] if notes else {}
        check(first.get("app") == "Vantrel" and first.get("summary") == "Pane <one>"
              and first.get("body") == "&lt;b&gt;&amp; done"
              and first.get("hints", {}).get("desktop-entry") == "com.dravelin.vantrel",
              f"the server gets app Vantrel, the title and the escaped body ({first})")
        web = page.call({"attempt": "web-notification", "title": "From the page", "body": "web body"})
        check(web == {"ok": True, "value": "granted"}, f"the page's Notification API is granted ({web})")
        shown = wait(lambda: any(n.get("summary") == "From the page" for n in run.notes()), HANG_S)
        check(bool(shown), "the page's own notification reaches the server")

        frame = wait(lambda: [r for r in page.reports("frame") if r], HANG_S) or []
        check(frame == ["refused Command not allowed"], f"the frame's token-less set_badge 7 is refused ({frame})")
        check('"Vantrel"' in window_prop(display, win, "_NET_WM_NAME"), "the title is unchanged by the frame")
        check(page.call({"command": "set_badge", "args": {"count": 2}}) == {"ok": True, "value": None}, "set_badge 2")
        check(bool(wait(lambda: '"Vantrel (2)"' in window_prop(display, win, "_NET_WM_NAME"), HANG_S)),
              "set_badge 2: _NET_WM_NAME is Vantrel (2)")
        signals = wait(lambda: run.launcher_signals(), HANG_S) or []
        check(len(signals) == 1 and "application://com.dravelin.vantrel.desktop" in signals[0]
              and "int64 2" in signals[0], f"one LauncherEntry Update with the count ({signals})")
        page.call({"command": "set_badge", "args": {"count": None}})
        check(bool(wait(lambda: '"Vantrel"' in window_prop(display, win, "_NET_WM_NAME"), HANG_S)),
              "set_badge null: _NET_WM_NAME is Vantrel")
        page.call({"command": "set_badge", "args": {"count": 0}})

        keys(display, win, page, run, home, artifacts)
        about(display, win, artifacts)
        folders(display, win, page, home, artifacts)
        drops(display, win, page, home, artifacts)

        # Attention: asked while another window has the focus, cleared when the window gets it.
        helper = subprocess.Popen(["xmessage", "-name", "other", "other window"],
                                  env={**home.env, "DISPLAY": display.name})
        other = wait(lambda: x(display, "xdotool", "search", "--onlyvisible", "--name", "^other$").split(), HANG_S)
        if other:
            activate(display, other[0])
        page.call({"command": "request_attention"})
        check(bool(wait(lambda: urgent(display, win), HANG_S)), "request_attention sets the urgency hint")
        activate(display, win)
        check(bool(wait(lambda: not urgent(display, win), HANG_S)), "the focus clears it")
        helper.terminate()
        helper.wait()

        time.sleep(max(0.0, 10 - (time.monotonic() - started)))
        log = os.path.join(home.path, ".local", "state", w.IDENTIFIER, "Vantrel.log")
        with open(log) as f:
            check("[app_lib::updater]" not in f.read(), "no updater line in the log after 10 s")
        check(not page.events("update-changed"), "no update-changed event")

        activate(display, win)
        x(display, "xdotool", "key", "ctrl+shift+q")
        code = run.end(HANG_S)
        check(code == 0, f"Ctrl+Shift+Q exits 0 (got {code})")
        check(w.read_state(home)[1] is not None, "Ctrl+Shift+Q writes the window state")


def without_server(fixture, display, artifacts):
    with harness.Home(display) as home, harness.Stub(8787) as stub:
        run = Session(fixture, home, artifacts, "no-notifications", False)
        page = Page(stub)
        window = run.window(display, 30)
        wait(lambda: page.reports("listen"), HANG_S)
        check(page.call({"command": "notification_request"}) == {"ok": True, "value": "denied"},
              "notification_request: denied without a server")
        check(page.call({"command": "notification_permitted"}) == {"ok": True, "value": False},
              "notification_permitted: false without a server")
        web = page.call({"attempt": "web-notification", "title": "t", "body": "b"})
        check(web is not None and web.get("ok") and web.get("value") != "granted",
              f"the page's Notification API is not granted ({web})")
        if window:
            x(display, "wmctrl", "-c", "Vantrel")
        check(run.end(HANG_S) == 0, "exits 0")


def main():
    fixture, artifacts = (os.path.abspath(a) for a in sys.argv[1:3])
    os.makedirs(artifacts, exist_ok=True)
    if not gi_python() or not shutil.which("xmessage"):
        print("python3-gi or xmessage missing")
        return 1
    with harness.Display() as display:
        with_notifications(fixture, display, artifacts)
        without_server(fixture, display, artifacts)
    print(f"{len(w.failures)} failed" if w.failures else "all passed")
    return 1 if w.failures else 0


if __name__ == "__main__":
    sys.exit(main())
