"""Terminal output in the desktop window under Xvfb (software GL): what a shell pane prints comes on
the screen without a further key or event in the window (how soon is a figure of bench/desktop.py). The output is
a block of red cells (ANSI background 41), which nothing else on the page draws in that amount; it
is counted in screenshots of the display. Every run holds 127.0.0.1:8787.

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

# (name, typed command, seconds from Enter until its output is printed). The typed text holds no red
# cell: only the printed output does. The later output arrives with no key or pointer event left
# in the window.
CASES = [
    ("output of a typed command", r"printf '\e[41m%60s\e[m\n' ''", 0),
    ("output two seconds after the last key", r"sleep 2; printf '\e[41m%60s\e[m\n' ''", 2),
]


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
        # The pane fills the middle of the window: a click there gives its terminal the keys.
        w.xdo("mousemove", str(x + width * 2 // 5), str(y + height * 3 // 5), "click", "1")
        time.sleep(1)
        for i, (name, command, later) in enumerate(CASES):
            file = name.replace(" ", "-")
            w.xdo("type", "--delay", "30", command)
            before = os.path.join(artifacts, f"{file}-typed.png")
            display.screenshot(before)
            base = red_pixels(before)
            w.key("Return")
            entered = time.monotonic()
            deadline = entered + later + HANG_S
            after = os.path.join(artifacts, f"{file}-shown.png")
            # Screenshots until one begun after the deadline: the last shows the screen past it.
            while True:
                begun = time.monotonic()
                display.screenshot(after)
                shown = red_pixels(after) - base
                if shown >= BLOCK_PIXELS or begun > deadline:
                    break
            check(shown >= BLOCK_PIXELS,
                  f"{name}: on the screen without a further key "
                  f"({shown} red pixels more {begun - entered:.2f} s after Enter)")
        check(program.close(display) == 0, "the program exits 0")
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
