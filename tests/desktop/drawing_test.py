"""Terminal output in the desktop window under Xvfb (software GL): what a shell pane prints comes on
the screen without a further key or event in the window (how soon is a figure of bench/desktop.py).
The output is a block of red cells (ANSI background 41), which nothing else on the page draws in that
amount; it is counted in screenshots of the display. A typed command's output comes on the screen;
and output that comes while nothing else in the window moves (no key, no pointer, a steady cursor, no
working pane) is the first change on the screen: the output itself made the window draw, not a later
timer or event. Every run holds 127.0.0.1:8787.

    drawing_test.py <vantrel> <artifact folder>"""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import HANG_S, check, failures, wait  # noqa: E402
from page_test import Program, api  # noqa: E402

# The dark theme's red, the background of ANSI colour 41.
RED = "#ef6b6b"
# A row of 60 red cells is about 9000 pixels at the default font size; the page itself draws a few
# hundred red pixels (status dots).
BLOCK_PIXELS = 3000
# The typed command that prints the block; the typed text holds no red cell, only the output does.
BLOCK = r"printf '\e[41m%60s\e[m\n' ''"


def red_pixels(path):
    out = subprocess.run(["convert", path, "-fuzz", "8%", "-fill", "white", "-opaque", RED, "-fill", "black",
                          "+opaque", "white", "-colorspace", "gray", "-format", "%[fx:round(mean*w*h)]", "info:"],
                         capture_output=True, text=True).stdout.strip()
    return int(out) if out.isdigit() else 0


def window_box(display):
    env = {**os.environ, "DISPLAY": display.name}
    ids = wait(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Vantrel$"], env=env,
                                      capture_output=True, text=True).stdout.split(), 30)
    if not ids:
        return None
    out = subprocess.run(["xdotool", "getwindowgeometry", ids[0]], env=env, capture_output=True, text=True).stdout
    pos = re.search(r"Position: (\d+),(\d+)", out)
    size = re.search(r"Geometry: (\d+)x(\d+)", out)
    return tuple(int(v) for v in pos.groups() + size.groups()) if pos and size else None


def answering():
    try:
        api("GET", "/panes")
        return True
    except OSError:
        return False


def differing(a, b):
    """How many pixels differ between two screenshots."""
    out = subprocess.run(["compare", "-metric", "AE", a, b, "null:"], capture_output=True, text=True).stderr.strip()
    try:
        return int(float(out.split()[0]))
    except (ValueError, IndexError):
        return -1


def typed_output(w, display, artifacts):
    """A typed command's output comes on the screen without a further key."""
    w.xdo("type", "--delay", "30", BLOCK)
    before = os.path.join(artifacts, "typed.png")
    display.screenshot(before)
    base = red_pixels(before)
    w.key("Return")
    entered = time.monotonic()
    after = os.path.join(artifacts, "typed-shown.png")
    # Screenshots until one begun after the deadline: the last shows the screen past it.
    while True:
        begun = time.monotonic()
        display.screenshot(after)
        shown = red_pixels(after) - base
        if shown >= BLOCK_PIXELS or begun > entered + HANG_S:
            break
    check(shown >= BLOCK_PIXELS,
          f"output of a typed command: on the screen without a further key ({shown} red pixels more)")


def output_alone(w, display, folder, artifacts):
    """Output that comes while nothing else in the window moves is the first change on the screen.
    The cursor is made steady, and the block is printed by a job in the background of the shell, so
    that the pane is not working (a working pane's status dot pulses) and no key comes: once the
    screen is still, the test lets the job print."""
    go = os.path.join(folder, "go")
    w.xdo("type", "--delay", "30",
          f"printf '\\e[2 q'; clear; (touch waiting; until [ -e go ]; do sleep 0.1; done; {BLOCK}) &")
    w.key("Return")
    check(wait(lambda: os.path.exists(os.path.join(folder, "waiting")), HANG_S),
          "output alone: the job waits in the background")
    # The screen is still once two screenshots a second apart are the same.
    still = [os.path.join(artifacts, f"alone-still-{i}.png") for i in range(2)]
    display.screenshot(still[0])

    def settled():
        time.sleep(1)
        display.screenshot(still[1])
        if differing(still[0], still[1]) == 0:
            return True
        os.replace(still[1], still[0])
        return False
    check(wait(settled, HANG_S, 0), "output alone: the screen is still before the output")
    base = red_pixels(still[0])
    open(go, "w").close()
    first = os.path.join(artifacts, "alone-first-change.png")
    deadline = time.monotonic() + HANG_S
    changed = 0
    while changed == 0 and time.monotonic() < deadline:
        display.screenshot(first)
        changed = differing(still[0], first)
    shown = red_pixels(first) - base if changed else 0
    check(changed > 0 and shown >= BLOCK_PIXELS,
          f"output alone: the first change on the screen shows the output ({changed} pixels changed, "
          f"{shown} red pixels more)")


def main():
    vantrel, artifacts = (os.path.abspath(a) for a in sys.argv[1:3])
    os.makedirs(artifacts, exist_ok=True)
    with harness.Display() as display, harness.Home(display) as home:
        program = Program(vantrel, display, home, artifacts, "drawing")
        w = program.window
        check(wait(answering, 60), "the program's server answers")
        folder = os.path.join(home.path, "projects", "drawn")
        os.makedirs(folder)
        workspace = api("POST", "/workspaces", {"name": "drawn", "path": folder})
        api("POST", "/panes", {"workspaceId": workspace["id"], "kind": "shell"})
        check(w.find("toggle button", "Pane menu", seconds=60) is not None, "the shell pane is shown")
        box = window_box(display)
        check(box is not None, "the window is on the display")
        if box is None:
            return 1
        x, y, width, height = box
        # The pane fills the middle of the window: a click there gives its terminal the keys; the
        # pointer then leaves the window.
        w.xdo("mousemove", str(x + width * 2 // 5), str(y + height * 3 // 5), "click", "1")
        w.xdo("mousemove", "0", "0")
        time.sleep(1)
        typed_output(w, display, artifacts)
        output_alone(w, display, folder, artifacts)
        check(program.close(display) == 0, "the program exits 0")
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
