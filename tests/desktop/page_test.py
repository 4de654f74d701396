"""The real page in the desktop window under Xvfb, where the GTK menu bar sits above the web view:
pop-overs open at their anchors, tooltips go with their element and never stay over a dialog, a
dialog opened from the keyboard takes the focus and gives it back, and Enter in Add workspace does
not reach the stopped pane behind it. Positions and the focus are read from the window's
accessibility tree (screen coordinates, the view's offset included) and the pop-overs' pixels from
screenshots. Every run holds 127.0.0.1:8787.

    page_test.py <vantrel> <artifact folder>"""

import json
import os
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import HANG_S, check, failures, wait  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# The accessibility bus is read through GObject introspection, which the system's Python has.
SYSTEM_PYTHON = "/usr/bin/python3"
API = "http://127.0.0.1:8787"
# A place in the top bar where the pointer hovers nothing.
AWAY = ("700", "165")

def api(method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(API + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"} if data else {})
    with urllib.request.urlopen(request, timeout=10) as response:
        text = response.read()
        return json.loads(text) if text else None


class Window:
    """The program's window: its accessibility tree, the pointer and the keyboard."""

    def __init__(self, display, env):
        self.display = display
        self.env = env

    def nodes(self):
        """Every node of the session's accessibility tree (see a11y_dump.py), the window's menus
        included."""
        out = subprocess.run([SYSTEM_PYTHON, os.path.join(HERE, "a11y_dump.py")], env=self.env,
                             capture_output=True, text=True, timeout=60)
        try:
            return json.loads(out.stdout)
        except ValueError:
            return []

    def tree(self):
        nodes = self.nodes()
        # Only the page: the nodes under the web view's document.
        docs = [i for i, n in enumerate(nodes) if n["role"] == "document web"]
        if not docs:
            return []
        page = []
        for i, n in enumerate(nodes):
            p = i
            while p is not None and p not in docs:
                p = nodes[p]["parent"]
            if p is not None:
                page.append(dict(n, index=i, ancestors=self._ancestors(nodes, i)))
        return page

    @staticmethod
    def _ancestors(nodes, i):
        out = []
        p = nodes[i]["parent"]
        while p is not None:
            out.append((nodes[p]["role"], nodes[p]["name"]))
            p = nodes[p]["parent"]
        return out

    def find(self, role, name=None, within=None, seconds=HANG_S):
        """The first node of `role` (and `name`, a string or a predicate), optionally inside a node of
        role `within`, waiting up to `seconds` for it."""
        def look():
            for n in self.tree():
                if n["role"] != role:
                    continue
                if name is not None and not (name(n["name"]) if callable(name) else n["name"] == name):
                    continue
                if within is not None and within not in [r for r, _ in n["ancestors"]]:
                    continue
                return n
            return None
        return wait(look, seconds, 0.3)

    def xdo(self, *argv):
        subprocess.run(["xdotool", *argv], env={**os.environ, "DISPLAY": self.display.name}, check=False)

    def click(self, node):
        self.xdo("mousemove", str(node["x"] + node["w"] // 2), str(node["y"] + node["h"] // 2), "sleep", "0.3",
                 "click", "1")

    def hover(self, node):
        self.xdo("mousemove", str(node["x"] + node["w"] // 2), str(node["y"] + node["h"] // 2))

    def key(self, *keys):
        self.xdo("key", "--delay", "80", *keys)

    def shot(self, path):
        self.display.screenshot(path)


class Program:
    """The desktop program started in `home`, with its session bus's address, so that the window's
    accessibility tree can be read."""

    def __init__(self, vantrel, display, home, artifacts, name):
        bus = os.path.join(home.path, f"bus-{name}")
        self.out = open(os.path.join(artifacts, name + ".out"), "wb")
        self.process = home.start(["sh", "-c", f'echo "$DBUS_SESSION_BUS_ADDRESS" > "{bus}"; exec "{vantrel}"'],
                                  stdout=self.out, stderr=subprocess.STDOUT)
        address = wait(lambda: os.path.exists(bus) and open(bus).read().strip(), HANG_S)
        self.window = Window(display, {**home.env, "DBUS_SESSION_BUS_ADDRESS": address or ""})

    def close(self, display):
        subprocess.run(["wmctrl", "-c", "Vantrel"], env={**os.environ, "DISPLAY": display.name}, check=False)
        try:
            return self.process.wait(HANG_S)
        except subprocess.TimeoutExpired:
            harness.stop(self.process)
            return None


def inside(node, outer):
    return (node["x"] >= outer["x"] and node["y"] >= outer["y"] and node["x"] + node["w"] <= outer["x"] + outer["w"]
            and node["y"] + node["h"] <= outer["y"] + outer["h"])


def drawn_box(before, after, left, top, width, height):
    """The box around the pixels that differ between two screenshots inside a rectangle, or None."""
    out = subprocess.run(["convert", before, after, "-compose", "difference", "-composite", "-colorspace", "gray",
                          "-threshold", "6%", "-crop", f"{width}x{height}+{left}+{top}", "+repage", "-format", "%@",
                          "info:"], capture_output=True, text=True).stdout.strip()
    try:
        size, x_, y_ = out.split("+")
        w_, h_ = size.split("x")
        return {"x": int(x_) + left, "y": int(y_) + top, "w": int(w_), "h": int(h_)}
    except ValueError:
        return None


def focused(w):
    return next((n for n in w.tree() if n["focused"] and n["role"] != "document web"), None)


def same(a, b):
    return a is not None and b is not None and (a["role"], a["name"], a["x"], a["y"]) == (b["role"], b["name"], b["x"], b["y"])


def placement(w, artifacts):
    """Each pop-over opens 6 px below its trigger, its right edge on the trigger's right edge."""
    sidebar_more = None
    for y in range(240, 400, 8):  # the workspace row shows "More" while the pointer is over it
        w.xdo("mousemove", "260", str(y))
        sidebar_more = w.find("toggle button", "More", seconds=1)
        if sidebar_more:
            break
    check(sidebar_more is not None, "the workspace row shows More under the pointer")
    triggers = [("sidebar More", lambda: sidebar_more)]
    pane_new = lambda: next((n for n in w.tree() if n["role"] == "toggle button" and n["name"] == "New pane"
                             and ("section", "") in n["ancestors"]), None)
    bar_new = lambda: next((n for n in w.tree() if n["role"] == "toggle button" and n["name"] == "New pane"
                            and ("section", "") not in n["ancestors"]), None)
    triggers += [("tab bar New pane", bar_new), ("pane New pane", pane_new),
                 ("pane menu", lambda: w.find("toggle button", "Pane menu")),
                 ("Usage", lambda: w.find("push button", "Usage")),
                 ("Notifications", lambda: w.find("toggle button", "Notifications"))]
    for name, find in triggers:
        trigger = find()
        if trigger is None:
            check(False, f"{name}: the trigger is in the window")
            continue
        file = name.replace(" ", "-")
        before, after = (os.path.join(artifacts, f"{k}-{file}.png") for k in ("before", "open"))
        shown = {(n["role"], n["x"], n["y"], n["w"], n["h"]) for n in w.tree()}
        w.xdo("mousemove", *AWAY)
        time.sleep(1)
        w.shot(before)
        if name == "sidebar More":
            w.xdo("mousemove", "260", str(trigger["y"] + trigger["h"] // 2), "sleep", "0.5")
        w.click(trigger)

        def opened():
            # The pop-over: the largest node that was not there before the click.
            new = [n for n in w.tree() if n["w"] * n["h"] >= 5000 and (n["role"], n["x"], n["y"], n["w"], n["h"]) not in shown]
            return max(new, key=lambda n: n["w"] * n["h"], default=None)
        menu = wait(opened, HANG_S)
        if not menu:
            check(False, f"{name}: a pop-over opens")
            continue
        w.xdo("mousemove", *AWAY)
        time.sleep(1)  # its opening animation has run and no tooltip shows
        menu = opened() or menu
        w.shot(after)
        dx = (menu["x"] + menu["w"]) - (trigger["x"] + trigger["w"])
        dy = menu["y"] - (trigger["y"] + trigger["h"])
        check(abs(dx) <= 2 and abs(dy - 6) <= 2,
              f"{name}: the pop-over opens at its trigger (right edges {dx:+d} px apart, {dy} px below)")
        # The changed pixels around the pop-over's rectangle and below its trigger.
        top = max(trigger["y"] + trigger["h"] + 2, menu["y"] - 24)
        drawn = drawn_box(before, after, max(0, menu["x"] - 24), top, menu["w"] + 48, menu["y"] + menu["h"] + 24 - top)
        # Its left, top and bottom edges, and pixels out to its right edge (beside which the trigger's
        # neighbours may change their look).
        near = drawn is not None and abs(drawn["x"] - menu["x"]) <= 8 and abs(drawn["y"] - menu["y"]) <= 8 \
            and abs(drawn["y"] + drawn["h"] - menu["y"] - menu["h"]) <= 8 \
            and drawn["x"] + drawn["w"] >= menu["x"] + menu["w"] - 8
        check(near, f"{name}: the screenshot shows it there ({drawn} for {menu['x'], menu['y'], menu['w'], menu['h']})")
        w.key("Escape")
        check(wait(lambda: opened() is None, HANG_S), f"{name}: Escape closes the pop-over")

def tooltips(w, artifacts):
    """A tooltip shows under its element, goes when a dialog opens, and goes with its element."""
    bell = w.find("toggle button", "Notifications")
    w.xdo("mousemove", "800", "600")
    time.sleep(0.5)
    w.hover(bell)
    tip = w.find("tool tip", seconds=HANG_S)
    check(tip is not None and 0 <= tip["y"] - (bell["y"] + bell["h"]) <= 12,
          f"the bell's tooltip shows just under it ({tip and tip['y'] - (bell['y'] + bell['h'])} px)")
    w.shot(os.path.join(artifacts, "tooltip.png"))
    w.key("ctrl+shift+k")
    dialog = w.find("dialog", "Command menu", seconds=HANG_S)
    check(dialog is not None, "Ctrl+Shift+K opens the Command menu with the pointer on the bell")
    check(w.find("tool tip", seconds=1) is None, "no tooltip is left over the dialog")
    w.shot(os.path.join(artifacts, "tooltip-dialog.png"))
    w.key("Escape")
    wait(lambda: w.find("dialog", seconds=0) is None, HANG_S)
    # The pointer rests on "Hide panel" while the keyboard hides the panel.
    hide = w.find("push button", lambda s: s.startswith("Hide panel"))
    w.hover(hide)
    check(w.find("tool tip", seconds=HANG_S) is not None,
          "Hide panel shows its tooltip")
    w.key("ctrl+shift+j")
    check(wait(lambda: w.find("push button", lambda s: s.startswith("Hide panel"), seconds=0) is None, HANG_S),
          "Ctrl+Shift+J hides the side panel")
    check(wait(lambda: w.find("tool tip", seconds=0) is None, HANG_S), "the tooltip goes with its element")
    w.key("ctrl+shift+j")
    w.find("push button", lambda s: s.startswith("Hide panel"), seconds=HANG_S)


def focus(w, artifacts):
    """A dialog opened from the keyboard takes the focus, keeps it over Tab presses, and gives it
    back to what had it on Escape."""
    for keys, name in (("ctrl+shift+k", "Command menu"), ("ctrl+shift+comma", "Settings")):
        opener = focused(w)
        w.key(keys)
        dialog = w.find("dialog", name, seconds=HANG_S)
        check(dialog is not None, f"{keys} opens {name}")
        if dialog is None:
            continue
        time.sleep(0.5)
        held = []
        for _ in range(6):
            now = focused(w)
            held.append(now is not None and (("dialog", name) in now["ancestors"] or now["role"] == "dialog"))
            w.key("Tab")
        check(all(held), f"{name}: the focus is inside the dialog and stays there over Tab presses ({held})")
        # Shift+Tab goes round the dialog's controls the other way, past its first one, and never
        # rests on the dialog's panel: each press lands on a control of the dialog, and on another
        # one than before while the dialog has more than one.
        seen = []
        for _ in range(8):
            w.key("shift+Tab")
            now = focused(w)
            seen.append(now and (now["role"], now["name"], now["x"], now["y"]))
            inside = now is not None and ("dialog", name) in now["ancestors"]
            check(inside, f"{name}: Shift+Tab keeps the focus on a control of the dialog ({now and (now['role'], now['name'])})")
        moved = all(a != b for a, b in zip(seen, seen[1:]))
        check(len(set(seen)) == 1 or moved, f"{name}: every Shift+Tab moves the focus, round the first control ({seen})")
        w.key("Escape")
        check(wait(lambda: w.find("dialog", seconds=0) is None, HANG_S), f"{name}: Escape closes it")
        back = wait(lambda: same(focused(w), opener) and focused(w), HANG_S)
        check(bool(back), f"{name}: the focus is back on {opener and (opener['role'], opener['name'])}")


def enter_held(w, pane_id, artifacts):
    """Enter in Add workspace does not restart the paused pane behind it; the typed path takes the focus."""
    w.click(w.find("push button", "Add workspace"))
    dialog = w.find("dialog", "Add workspace", seconds=HANG_S)
    check(dialog is not None, "Add workspace opens")
    w.click(w.find("push button", "Type a path instead", within="dialog"))
    field = wait(lambda: (lambda n: n if n and n["role"] == "entry" and ("dialog", "Add workspace") in n["ancestors"]
                          else None)(focused(w)), 5)
    check(bool(field), "the path field has the focus after \"Type a path instead\"")
    w.key("Return")
    time.sleep(2)
    pane = next((p for p in api("GET", "/panes") if p["id"] == pane_id), {})
    check(pane.get("alive") is False, f"Enter does not restart the paused pane (alive {pane.get('alive')})")
    check(w.find("dialog", "Add workspace", seconds=1) is not None, "the dialog is still open")
    w.shot(os.path.join(artifacts, "add-workspace-enter.png"))
    w.key("Escape")
    wait(lambda: w.find("dialog", seconds=0) is None, HANG_S)


def main():
    vantrel, artifacts = (os.path.abspath(a) for a in sys.argv[1:3])
    os.makedirs(artifacts, exist_ok=True)
    with harness.Display() as display, harness.Home(display) as home:
        # A workspace with a shell pane, made through the API; at the next start the pane is paused.
        first = Program(vantrel, display, home, artifacts, "first")
        check(first.window.find("push button", "Add workspace", seconds=60) is not None, "the page is shown")
        folder = os.path.join(home.path, "projects", "anchors")
        os.makedirs(folder)
        workspace = api("POST", "/workspaces", {"name": "anchors", "path": folder})
        pane = api("POST", "/panes", {"workspaceId": workspace["id"], "kind": "shell"})["pane"]
        check(first.close(display) == 0, "the first run exits 0")
        program = Program(vantrel, display, home, artifacts, "second")
        w = program.window
        restart = w.find("push button", lambda s: s.startswith("Restart"), seconds=60)
        check(restart is not None, "the paused shell pane is shown with its Restart button")
        if restart is not None:
            for step in (placement, tooltips, focus):
                step(w, artifacts)
            enter_held(w, pane["id"], artifacts)
        check(program.close(display) == 0, "the program exits 0")
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
