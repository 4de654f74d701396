"""A shell pane of the desktop window under Xvfb after what can leave it stale: a flood of output
the window's viewer cannot keep up with leaves the pane showing later output, and a shell restarted
after one that left focus reporting and the alternate screen on starts on a terminal in its
initial modes (moving the focus out of the terminal and back sends the new shell nothing). Each case
runs in a program of its own; a case ends on a file its command writes last, read through the file
system. Every run holds 127.0.0.1:8787.

    terminal_test.py <vantrel> <artifact folder> [case ...]   (cases: restart, flood; all by default)"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import check, failures, wait  # noqa: E402
from page_test import Program, api  # noqa: E402
from drawing_test import BLOCK_PIXELS, answering, red_pixels, window_box  # noqa: E402

# From the end of the flood's last command until a later output must be on the screen: the page
# may have to attach again and take a fresh replay, and on a loaded machine the window may still be
# catching up with the flood. What is tested is that the output comes at all (a pane gone dark
# never shows it); how fast it comes is measured by bench/desktop.py.
SHOWN_AFTER_FLOOD_S = 60.0
FLOOD_BYTES = 50_000_000


def open_pane(w, folder, name):
    """A shell pane in a workspace of its own over `folder`, its terminal given the keys; the point
    clicked in it, or None."""
    os.makedirs(folder)
    workspace = api("POST", "/workspaces", {"name": name, "path": folder})
    api("POST", "/panes", {"workspaceId": workspace["id"], "kind": "shell"})
    check(w.find("toggle button", "Pane menu", seconds=60) is not None, f"{name}: the shell pane is shown")
    box = window_box(w.display)
    check(box is not None, f"{name}: the window is on the display")
    if box is None:
        return None
    x, y, width, height = box
    # The pane fills the middle of the window.
    point = (str(x + width * 2 // 5), str(y + height * 3 // 5))
    w.xdo("mousemove", *point, "click", "1")
    # The shell is up and reading once a typed command has run.
    w.xdo("type", "--delay", "30", "touch ready")
    w.key("Return")
    check(wait(lambda: os.path.exists(os.path.join(folder, "ready")), 30), f"{name}: the shell runs typed commands")
    return point


def od_running(folder):
    """Whether an `od` process works in `folder`."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if open(f"/proc/{pid}/comm").read().strip() == "od" and os.readlink(f"/proc/{pid}/cwd") == folder:
                return True
        except OSError:
            pass
    return False


def restart(w, home, artifacts):
    folder = os.path.join(home.path, "projects", "restarted")
    point = open_pane(w, folder, "restarted")
    if point is None:
        return
    w.xdo("type", "--delay", "30", r"printf '\e[?1004h\e[?1049h'; exit")
    w.key("Return")
    button = w.find("push button", lambda s: s.startswith("Restart"), seconds=30)
    check(button is not None, "restart: the ended shell's pane offers Restart")
    if button is None:
        return
    w.click(button)
    check(wait(lambda: w.find("push button", lambda s: s.startswith("Restart"), seconds=0) is None, 30),
          "restart: the pane runs a new shell")
    w.xdo("mousemove", *point, "click", "1")
    w.xdo("type", "--delay", "30", "od -c | tail -n 1 | tee count")
    w.key("Return")
    check(wait(lambda: od_running(folder), 30), "restart: od reads the terminal")
    # Out of the terminal to the pane's header and back into it: a terminal in its initial modes
    # reports neither move.
    header = w.find("toggle button", "Pane menu", seconds=10)
    w.xdo("mousemove", str(header["x"] - 60), str(header["y"] + header["h"] // 2), "click", "1")
    w.xdo("mousemove", *point, "click", "1")
    w.xdo("type", "x")
    w.key("Return", "ctrl+d")
    count = os.path.join(folder, "count")
    read = wait(lambda: os.path.exists(count) and open(count).read().strip(), 30)
    shot = os.path.join(artifacts, "restart-after.png")
    w.display.screenshot(shot)
    check(read == "0000002", f"restart: the new shell's od received only the typed 'x' and newline (count {read!r})")


def flood(w, home, artifacts):
    folder = os.path.join(home.path, "projects", "flooded")
    if open_pane(w, folder, "flooded") is None:
        return
    w.xdo("type", "--delay", "30", f"yes | head -c {FLOOD_BYTES}; touch flooded")
    w.key("Return")
    check(wait(lambda: os.path.exists(os.path.join(folder, "flooded")), 300, 0.5), "flood: the flood ends")
    # A block of red cells (ANSI background 41) around the word; the typed text holds no red cell.
    w.xdo("type", "--delay", "30", r"printf '\e[41m%60s\e[m\n' alive; touch alive")
    before = os.path.join(artifacts, "flood-typed.png")
    w.display.screenshot(before)
    base = red_pixels(before)
    w.key("Return")
    check(wait(lambda: os.path.exists(os.path.join(folder, "alive")), 30), "flood: the later command runs")
    deadline = time.monotonic() + SHOWN_AFTER_FLOOD_S
    after = os.path.join(artifacts, "flood-after.png")
    # Screenshots until one begun after the deadline: the last shows the screen past it.
    while True:
        begun = time.monotonic()
        w.display.screenshot(after)
        shown = red_pixels(after) - base
        if shown >= BLOCK_PIXELS or begun > deadline:
            break
    check(shown >= BLOCK_PIXELS, f"flood: a later command's output is on the screen within "
                                 f"{SHOWN_AFTER_FLOOD_S:g} s of its end ({shown} red pixels more)")


CASES = {"restart": restart, "flood": flood}


def main():
    vantrel, artifacts = (os.path.abspath(a) for a in sys.argv[1:3])
    chosen = sys.argv[3:] or list(CASES)
    os.makedirs(artifacts, exist_ok=True)
    for name in chosen:
        with harness.Display() as display, harness.Home(display) as home:
            program = Program(vantrel, display, home, artifacts, name)
            check(wait(answering, 60), f"{name}: the program's server answers")
            CASES[name](program.window, home, artifacts)
            check(program.close(display) == 0, f"{name}: the program exits 0")
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
