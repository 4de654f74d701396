"""A shell pane of the desktop window under Xvfb after what can leave it stale: a flood of output
the window's viewer cannot keep up with leaves the pane showing later output; a shell restarted
after one that left focus reporting and the alternate screen on starts on a terminal in its
initial modes (moving the focus out of the terminal and back sends the new shell nothing); and a
long paste through the system clipboard and Ctrl+Shift+V reaches the program whole while the
window goes on drawing: the output that follows a 2 MB paste, and a command typed into another
pane during a 20 MB paste, are on the screen within 2 s. Each case runs in a program of its own; a
case ends on a file its command writes last, read through the file system. Every run holds
127.0.0.1:8787.

    terminal_test.py <vantrel> <artifact folder> [case ...]   (cases: restart, flood, paste; all by default)"""

import hashlib
import os
import subprocess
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


def open_pane(w, folder, name, beside=False):
    """A shell pane in a workspace of its own over `folder`, its terminal given the keys; the point
    clicked in it, or None. With `beside`, a second shell pane to its right, and the points of both."""
    os.makedirs(folder)
    workspace = api("POST", "/workspaces", {"name": name, "path": folder})
    first = api("POST", "/panes", {"workspaceId": workspace["id"], "kind": "shell"})["pane"]
    if beside:
        api("POST", "/panes", {"workspaceId": workspace["id"], "kind": "shell", "tabId": first["tabId"],
                               "besidePaneId": first["id"], "direction": "row"})
    check(w.find("toggle button", "Pane menu", seconds=60) is not None, f"{name}: the shell pane is shown")
    box = window_box(w.display)
    check(box is not None, f"{name}: the window is on the display")
    if box is None:
        return None
    x, y, width, height = box
    # The pane fills the middle of the window; two panes share it.
    point = (str(x + width * (3 if beside else 2) // (10 if beside else 5)), str(y + height * 3 // 5))
    w.xdo("mousemove", *point, "click", "1")
    # The shell is up and reading once a typed command has run.
    w.xdo("type", "--delay", "30", "touch ready")
    w.key("Return")
    check(wait(lambda: os.path.exists(os.path.join(folder, "ready")), 30), f"{name}: the shell runs typed commands")
    return (point, (str(x + width * 7 // 10), point[1])) if beside else point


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


# A block of red cells (ANSI background 41); the typed text holds no red cell.
RED_BLOCK = r"printf '\e[41m%60s\e[m\n' ''"
# From the output's arrival, or from the Enter of a command typed into another pane, until it must
# be on the screen while a paste goes on.
PASTE_SHOWN_S = 2.0


def paste_text(size):
    """About `size` bytes of UTF-8 in lines of ASCII with characters of two, three and four bytes."""
    lines, total, n = [], 0, 0
    while total < size:
        line = f"{n} \u00e9\u6f22\U0001f600 {'x' * (n % 97)}\n".encode()
        lines.append(line)
        total += len(line)
        n += 1
    return b"".join(lines)


def on_screen(w, artifacts, name, base, since, seconds):
    """Seconds from `since` until a block of red cells more than `base` is on the screen, or None
    when none is within `seconds`."""
    path = os.path.join(artifacts, f"{name}.png")
    while True:
        begun = time.monotonic()
        w.display.screenshot(path)
        if red_pixels(path) - base >= BLOCK_PIXELS:
            return begun - since
        if begun > since + seconds:
            return None


def size_of(path):
    return os.path.getsize(path) if os.path.exists(path) else -1


def paste(w, home, artifacts):
    folder = os.path.join(home.path, "projects", "pasted")
    points = open_pane(w, folder, "pasted", beside=True)
    if points is None:
        return
    (left, right) = points
    env = {**os.environ, "DISPLAY": w.display.name}
    for size in (2_000_000, 20_000_000):
        mb = size // 1_000_000
        text = paste_text(size)
        # In raw mode the program reads every byte as it was sent, the pasted line ends as CR.
        expected = text.replace(b"\n", b"\r")
        file = os.path.join(folder, f"pasted{mb}")
        w.xdo("mousemove", *left, "click", "1")
        after = f"; {RED_BLOCK}" if mb == 2 else ""
        w.xdo("type", "--delay", "30", f"stty raw -echo; head -c {len(expected)} > pasted{mb}; stty sane{after}")
        w.key("Return")
        check(wait(lambda: os.path.exists(file), 30), f"paste {mb} MB: head reads the terminal")
        clipboard = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-i"], stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        clipboard.stdin.write(text)
        clipboard.stdin.close()
        time.sleep(1)
        before = os.path.join(artifacts, f"paste-{mb}mb-before.png")
        w.display.screenshot(before)
        base = red_pixels(before)
        pressed = time.monotonic()
        w.key("ctrl+shift+v")
        if mb == 2:
            full = wait(lambda: size_of(file) == len(expected), 120, 0.02)
            read = time.monotonic()
            shown = on_screen(w, artifacts, "paste-2mb-after", base, read, PASTE_SHOWN_S + 5)
            check(shown is not None and shown <= PASTE_SHOWN_S,
                  f"paste 2 MB: the output after it is on the screen within {PASTE_SHOWN_S:g} s of its arrival "
                  f"(read {read - pressed:.2f} s after the key, shown {shown} s after)")
        else:
            # Another pane, while the paste goes on.
            w.xdo("mousemove", *right, "click", "1")
            w.xdo("type", "--delay", "30", RED_BLOCK)
            entered = time.monotonic()
            w.key("Return")
            shown = on_screen(w, artifacts, "paste-20mb-other", base, entered, PASTE_SHOWN_S + 5)
            check(shown is not None and shown <= PASTE_SHOWN_S,
                  f"paste 20 MB: a command typed into another pane meanwhile is on the screen within "
                  f"{PASTE_SHOWN_S:g} s of Enter ({shown} s, {entered - pressed:.2f} s after the paste key)")
            full = wait(lambda: size_of(file) == len(expected), 300, 0.05)
            read = time.monotonic()
        check(full and hashlib.sha256(open(file, "rb").read()).digest() == hashlib.sha256(expected).digest(),
              f"paste {mb} MB: the program read every byte in order ({size_of(file)} of {len(expected)} bytes, "
              f"{read - pressed:.2f} s after the key; load {open('/proc/loadavg').read().split()[0]})")
        clipboard.terminate()
        clipboard.wait(10)
        w.xdo("mousemove", *left, "click", "1")
        w.xdo("type", "--delay", "30", "clear")
        w.key("Return")
        time.sleep(1)
    w.display.screenshot(os.path.join(artifacts, "paste-end.png"))


CASES = {"restart": restart, "flood": flood, "paste": paste}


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
