"""A shell pane of the desktop window under Xvfb after what can leave it stale: a flood of output
the window's viewer cannot keep up with leaves the pane showing later output; a shell restarted
after one that left focus reporting and the alternate screen on starts on a terminal in its
initial modes (moving the focus out of the terminal and back sends the new shell nothing); a long
paste through the system clipboard and Ctrl+Shift+V reaches the program whole while the window
goes on drawing: the page answers a heartbeat in another pane between the pieces of the paste the
program reads, the output that follows a 2 MB paste comes on the screen, and a command typed into
another pane during a 20 MB paste is on the screen before the paste has been read; the context
menu's Paste of a terminal does the same, a middle click in a terminal pastes the primary
selection, and Ctrl+Shift+V in a text field pastes there; nothing in a pasted text acts as a key
(its control characters are shown), a text with a NUL reaches the program whole, and a paste comes
between the keys typed before and after its key; while one pane floods the window with output, a
command typed quickly into the pane beside it runs and its output is drawn while the flood goes
on, and the page takes those keys ahead of the flood. Each case runs in a program of its own; a
case ends on a file its command writes last, read through the file system. Every run holds
127.0.0.1:8787.

    terminal_test.py <vantrel> <artifact folder> [case ...]
        (cases: restart, flood, beside, keys_first, paste, paste_routes, paste_controls; all by
        default)"""

import hashlib
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import HANG_S, check, failures, wait  # noqa: E402
from page_test import Program, api  # noqa: E402
from drawing_test import BLOCK_PIXELS, answering, red_pixels  # noqa: E402

# From the end of the flood's last command until a later output must be on the screen: the page
# may have to attach again and take a fresh replay, and on a loaded machine the window may still be
# catching up with the flood. What is tested is that the output comes at all (a pane gone dark
# never shows it); how fast it comes is measured by bench/desktop.py.
SHOWN_AFTER_FLOOD_S = 60.0
FLOOD_BYTES = 50_000_000


def click_into(w, point):
    """Clicks into the terminal at `point` (x, y as text) and waits until it has the keys. The
    window delivers mouse and key events in queues of their own: keys typed at once can reach the
    page before a click it is still busy with, and go to the terminal that had them before."""
    w.xdo("mousemove", *point, "click", "1")
    x, y = int(point[0]), int(point[1])

    def holds():
        nodes = w.nodes()
        entry = next((n for n in nodes if n["focused"] and n["role"] == "entry" and n["name"] == "Terminal input"), None)
        box = entry is not None and entry["parent"] is not None and nodes[entry["parent"]]
        return bool(box) and box["x"] <= x < box["x"] + box["w"] and box["y"] <= y < box["y"] + box["h"]
    check(wait(holds, HANG_S, 0.1), f"the terminal at {x},{y} has the keys after a click")


def open_pane(w, folder, name, panes=1):
    """Shell panes in a workspace of their own over `folder`: the first, a second to its right and a
    third below the second; the first's terminal is given the keys. A point in each pane's terminal,
    in that order, or None."""
    os.makedirs(folder)
    workspace = api("POST", "/workspaces", {"name": name, "path": folder})
    made = [api("POST", "/panes", {"workspaceId": workspace["id"], "kind": "shell"})["pane"]]
    for direction in ("row", "column")[:panes - 1]:
        made.append(api("POST", "/panes", {"workspaceId": workspace["id"], "kind": "shell", "tabId": made[0]["tabId"],
                                           "besidePaneId": made[-1]["id"], "direction": direction})["pane"])
    def shown():
        menus = [n for n in w.tree() if n["role"] == "toggle button" and n["name"] == "Pane menu"]
        return sorted(menus, key=lambda n: (n["x"], n["y"])) if len(menus) == panes else None
    menus = wait(shown, 60, 0.5)
    check(menus is not None, f"{name}: the shell panes are shown")
    if menus is None:
        return None
    # Each pane's menu button sits at the right of its header; its terminal lies below and to the left.
    points = [(str(m["x"] - 150), str(m["y"] + 150)) for m in menus]
    click_into(w, points[0])
    # The shell is up and reading once a typed command has run.
    w.xdo("type", "--delay", "30", "touch ready")
    w.key("Return")
    check(wait(lambda: os.path.exists(os.path.join(folder, "ready")), 30), f"{name}: the shell runs typed commands")
    return points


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
    points = open_pane(w, folder, "restarted")
    if points is None:
        return
    point = points[0]
    w.xdo("type", "--delay", "30", r"printf '\e[?1004h\e[?1049h'; exit")
    w.key("Return")
    button = w.find("push button", lambda s: s.startswith("Restart"), seconds=30)
    check(button is not None, "restart: the ended shell's pane offers Restart")
    if button is None:
        return
    w.click(button)
    check(wait(lambda: w.find("push button", lambda s: s.startswith("Restart"), seconds=0) is None, 30),
          "restart: the pane runs a new shell")
    click_into(w, point)
    w.xdo("type", "--delay", "30", "od -c | tail -n 1 | tee count")
    w.key("Return")
    check(wait(lambda: od_running(folder), 30), "restart: od reads the terminal")
    # Out of the terminal to the pane's header and back into it: a terminal in its initial modes
    # reports neither move.
    header = w.find("toggle button", "Pane menu", seconds=HANG_S)
    w.xdo("mousemove", str(header["x"] - 60), str(header["y"] + header["h"] // 2), "click", "1")
    click_into(w, point)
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


def processes_in(folder, names):
    """The ids of the processes whose command is one of `names` and that work in `folder`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if open(f"/proc/{pid}/comm").read().strip() in names and os.readlink(f"/proc/{pid}/cwd") == folder:
                found.append(int(pid))
        except OSError:
            pass
    return found


def io_count(pid, field):
    """The `field` count ("rchar", "wchar") of process `pid` so far; 0 once it is gone."""
    try:
        for line in open(f"/proc/{pid}/io"):
            if line.startswith(field + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def written_by(pid):
    """The bytes process `pid` has written so far; 0 once it is gone."""
    return io_count(pid, "wchar")


# What `yes` has written before the command is typed: the flood fills every buffer on its way.
BESIDE_UNDER_WAY_BYTES = 20_000_000
# How fast the command beside the flood is typed: a key every 25 ms, faster than the window draws
# a flood.
BESIDE_KEY_MS = 25
# How long the flood may go on without the command drawn: only a window that never draws it
# reaches this.
BESIDE_GIVE_UP_S = 300


def first_pane(folder):
    """The id of the first pane made in the workspace at `folder` (the left one of two)."""
    workspace = next(x for x in api("GET", "/workspaces") if x["path"] == folder)
    return min((p for p in api("GET", "/panes") if p["workspaceId"] == workspace["id"]),
               key=lambda p: p["createdAt"])["id"]


def type_into(w, point, command, made, what):
    """Types `command` and Enter into the pane at `point` and checks that it made the file `made`."""
    click_into(w, point)
    w.xdo("type", "--delay", "30", command)
    w.key("Return")
    check(wait(lambda: os.path.exists(made), 30), what)


def beside(w, home, artifacts):
    """Two shell panes side by side, the right one with the keys; while `yes` floods the left one
    (started through its terminal socket), a command typed quickly into the right one runs, and its
    output is drawn, while the flood still goes: keys and the other pane's output never wait behind
    a pane's backlog."""
    folder = os.path.join(home.path, "projects", "beside")
    points = open_pane(w, folder, "beside", panes=2)
    if points is None:
        return
    (left, right) = points
    left_id = first_pane(folder)
    type_into(w, right, "touch right", os.path.join(folder, "right"), "beside: the right pane has the keys")
    harness.terminal_input(left_id, "yes\r")
    under_way = wait(lambda: any(written_by(p) >= BESIDE_UNDER_WAY_BYTES for p in processes_in(folder, {"yes"})), 120)
    check(under_way, "beside: the left pane floods")
    if not under_way:
        return
    before = os.path.join(artifacts, "beside-before.png")
    w.display.screenshot(before)
    base = red_pixels(before)
    typed = os.path.join(folder, "typed")
    w.xdo("type", "--delay", str(BESIDE_KEY_MS), f"{RED_BLOCK}; touch typed\n")
    # Screenshots until the red block is on one; each looked at only if the flood still ran after
    # it was taken, so a block seen was drawn while the flood went on.
    drawn = ran = False
    shot = os.path.join(artifacts, "beside-drawn.png")
    deadline = time.monotonic() + BESIDE_GIVE_UP_S
    while not drawn and time.monotonic() < deadline:
        w.display.screenshot(shot)
        ran = os.path.exists(typed)
        if not processes_in(folder, {"yes"}):
            break
        drawn = red_pixels(shot) - base >= BLOCK_PIXELS
    flooding = bool(processes_in(folder, {"yes"}))
    check(ran and flooding, "beside: the command typed beside the flood runs while the flood goes on")
    check(drawn and flooding, "beside: its output is drawn while the flood goes on")
    for pid in processes_in(folder, {"yes"}):
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass


# A flood that asks the terminal where its cursor is after every QUESTION_EVERY bytes and notes
# each answer, as it comes, as a line "F" in the file order.log: each answer says that the page parsed
# the flood up to that question. It writes as fast as its terminal takes it and reads the answers
# as they come. It starts once the file "go" is there, says "flooding" once answered, and ends once
# a file "stop" is there.
ASKING_FLOOD = r"""
import os, select, tty
fd = os.open("/dev/tty", os.O_RDWR | os.O_NONBLOCK)
tty.setraw(fd)
log = os.open("order.log", os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
chunk = b"y\r\n" * (QUESTION_EVERY // 3) + b"\x1b[6n"
left = b""
answered = 0
while not os.path.exists("stop"):
    readable, writable, _ = select.select([fd], [fd], [], 0.5)
    if readable:
        for _ in range(os.read(fd, 65536).count(b"R")):
            os.write(log, b"F\n")
            answered += 1
            if answered == 1:
                open("flooding", "w").close()
    if writable:
        left = left or chunk
        try:
            left = left[os.write(fd, left):]
        except BlockingIOError:
            pass
"""
# Reads keys in raw mode and echoes them, noting each as a line "K" in order.log as it comes; at
# Enter it prints a block of red cells and makes the file "typed".
KEY_READER = r"""
import os, termios, tty
saved = termios.tcgetattr(0)
tty.setraw(0)
log = os.open("order.log", os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
open("listening", "w").close()
try:
    while True:
        key = os.read(0, 1)
        os.write(log, b"K\n")
        os.write(1, key)
        if key in (b"\r", b"\n"):
            break
finally:
    termios.tcsetattr(0, termios.TCSADRAIN, saved)
os.write(1, b"\n\x1b[41m" + b" " * 60 + b"\x1b[m\r\n")
open("typed", "w").close()
"""
# A question of the flood after every 64 Ki bytes: about one per four texts of output the page parses.
QUESTION_EVERY = 64 * 1024


def keys_first(w, home, artifacts):
    """Two panes side by side, the right one with the keys: while a program floods the left one,
    asking the terminal for its cursor after every text's worth of output, a command typed into the
    right one at BESIDE_KEY_MS a key reaches its program, which prints a block of red cells, drawn
    while the flood goes on. The order in which the two programs hear from the page shows that the
    page took the keys first: while the keys came, it parsed the flood fewer times than keys came
    (a page that gave the flood a text between any two keys parsed it at least once per key)."""
    folder = os.path.join(home.path, "projects", "keys")
    points = open_pane(w, folder, "keys", panes=2)
    if points is None:
        return
    (left, right) = points
    with open(os.path.join(folder, "flood.py"), "w") as f:
        f.write(ASKING_FLOOD.replace("QUESTION_EVERY", str(QUESTION_EVERY)))
    with open(os.path.join(folder, "keys.py"), "w") as f:
        f.write(KEY_READER)
    left_id = first_pane(folder)
    type_into(w, right, "clear; python3 keys.py", os.path.join(folder, "listening"), "keys first: the key reader reads")
    harness.terminal_input(left_id, "python3 flood.py\r")
    check(wait(lambda: os.path.exists(os.path.join(folder, "flooding")), HANG_S), "keys first: the left pane floods")
    log = os.path.join(folder, "order.log")
    # Under way: the flood has filled every buffer on its way and the page has parsed a while.
    wait(lambda: open(log).read().count("F") >= 64, HANG_S)
    before = os.path.join(artifacts, "keys-before.png")
    w.display.screenshot(before)
    base = red_pixels(before)
    text = "echo the keys come first"
    w.xdo("type", "--delay", str(BESIDE_KEY_MS), text + "\n")
    drawn = False
    shot = os.path.join(artifacts, "keys-drawn.png")
    deadline = time.monotonic() + BESIDE_GIVE_UP_S
    while not drawn and time.monotonic() < deadline:
        w.display.screenshot(shot)
        drawn = red_pixels(shot) - base >= BLOCK_PIXELS
    flooding = not os.path.exists(os.path.join(folder, "stop")) and os.path.exists(os.path.join(folder, "typed"))
    check(drawn and flooding, "keys first: the typed line reaches its program, whose output is drawn while the flood goes on")
    open(os.path.join(folder, "stop"), "w").close()
    order = open(log).read().split()
    keys = [i for i, entry in enumerate(order) if entry == "K"]
    parsed = order[keys[0]:keys[-1]].count("F") if keys else None
    check(len(keys) == len(text) + 1 and parsed is not None and parsed < len(keys) / 2,
          f"keys first: while {len(keys)} keys came at {BESIDE_KEY_MS} ms a key, the page parsed the flood beside "
          f"{parsed} times (fewer than half as often)")


def paste_text(size):
    """About `size` bytes of UTF-8 in lines of ASCII with characters of two, three and four bytes."""
    lines, total, n = [], 0, 0
    while total < size:
        line = f"{n} \u00e9\u6f22\U0001f600 {'x' * (n % 97)}\n".encode()
        lines.append(line)
        total += len(line)
        n += 1
    return b"".join(lines)


def on_screen(w, artifacts, name, base, since, seconds=HANG_S, after=lambda: None):
    """Seconds from `since` until a block of red cells more than `base` is on the screen, with what
    `after()` gives once the screenshot that shows it was taken; (None, None) when none is within
    `seconds`."""
    path = os.path.join(artifacts, f"{name}.png")
    while True:
        begun = time.monotonic()
        w.display.screenshot(path)
        if red_pixels(path) - base >= BLOCK_PIXELS:
            return begun - since, after()
        if begun > since + seconds:
            return None, None


def size_of(path):
    return os.path.getsize(path) if os.path.exists(path) else -1


# The heartbeat, run in a pane of its own while a paste goes on: every 5 ms it asks the terminal for
# the cursor's position (DSR 6), which the page's terminal answers from the page's thread, and notes
# when each question went out and when its answer came back. It ends once a file "stop" is in its
# folder and writes the pairs, one a line, to the file its argument names.
HEARTBEAT = r"""
import os, select, sys, termios, time, tty
fd = os.open("/dev/tty", os.O_RDWR)
saved = termios.tcgetattr(fd)
tty.setraw(fd)
beats = []
try:
    while not os.path.exists("stop"):
        sent = time.monotonic()
        os.write(fd, b"\x1b[6n")
        answer = b""
        while not answer.endswith(b"R") and not os.path.exists("stop"):
            if select.select([fd], [], [], 0.5)[0]:
                answer += os.read(fd, 64)
        beats.append(f"{sent} {time.monotonic()}\n")
        if len(beats) == 1:
            open("beating", "w").close()
        time.sleep(0.005)
finally:
    termios.tcsetattr(fd, termios.TCSADRAIN, saved)
    with open(sys.argv[1] + ".part", "w") as out:
        out.writelines(beats)
    os.rename(sys.argv[1] + ".part", sys.argv[1])
"""
# The pieces in which the window hands a paste to the page (`paste::kPiece`), and how many of them
# the program may read between two answers of the heartbeat: what the page has sent and the program
# not yet read (the connection's send buffer, the server's queue, the terminal) is about that much,
# and a program that reads it reads it without the page.
PIECE = 512 * 1024
PIECES_UNANSWERED = 8


class Heartbeat:
    """The heartbeat in the shell pane at `point`, working in `folder`."""

    def __init__(self, w, folder, point):
        self.w, self.folder, self.point = w, folder, point
        with open(os.path.join(folder, "heartbeat.py"), "w") as f:
            f.write(HEARTBEAT)

    def start(self, name):
        for done in ("stop", "beating"):
            if os.path.exists(os.path.join(self.folder, done)):
                os.remove(os.path.join(self.folder, done))
        self.file = os.path.join(self.folder, name)
        click_into(self.w, self.point)
        self.w.xdo("type", "--delay", "30", f"python3 heartbeat.py {name}")
        self.w.key("Return")
        check(wait(lambda: os.path.exists(os.path.join(self.folder, "beating")), 30), f"{name}: the heartbeat runs")

    def stop(self):
        """The (question, answer) times of every beat."""
        open(os.path.join(self.folder, "stop"), "w").close()
        wait(lambda: os.path.exists(self.file), HANG_S)
        return [tuple(map(float, line.split())) for line in open(self.file)] if os.path.exists(self.file) else []


class Progress:
    """How much of `file` a program has written, noted with the time of each change from now until
    `stop`."""

    def __init__(self, file):
        self.file = file
        self.changes = [(time.monotonic(), max(0, size_of(file)))]
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        while not self.done.wait(0.002):
            size = max(0, size_of(self.file))
            if size != self.changes[-1][1]:
                self.changes.append((time.monotonic(), size))

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.changes


def unanswered(beats, changes, total):
    """The stretches of the paste of PIECES_UNANSWERED pieces each (the first from the key, the last
    with the rest) during which the program read them without an answer of the heartbeat coming:
    the page answered between the paste's pieces if there is none. With the answers in each."""
    at = lambda size: next((t for t, s in changes if s >= size), None)
    stretch = PIECE * PIECES_UNANSWERED
    ends = list(range(stretch, total, stretch))[:-1] + [total] if total > stretch else [total]
    bare, counts = [], []
    for k, end in enumerate(ends):
        begun, ended = changes[0][0] if k == 0 else at(ends[k - 1]), at(end)
        answers = sum(1 for sent, got in beats if begun is not None and ended is not None and begun <= got <= ended)
        counts.append(answers)
        if answers == 0:
            bare.append(k)
    return bare, counts


def offer(w, text, selection="clipboard"):
    """xclip, offering `text` as the X selection `selection` until it is ended."""
    process = subprocess.Popen(["xclip", "-quiet", "-selection", selection, "-i"], stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env={**os.environ, "DISPLAY": w.display.name})
    process.stdin.write(text)
    process.stdin.close()
    time.sleep(1)
    return process


def withdraw(process):
    process.terminate()
    process.wait(10)


def terminal_inputs(w):
    """The text boxes of the page's terminals, left to right and top to bottom."""
    return sorted((n for n in w.tree() if n["role"] == "entry" and n["name"] == "Terminal input"),
                  key=lambda n: (n["x"], n["y"]))


def reading(w, folder, point, name, size, then="", pause=0):
    """Types into the shell pane at `point` a command that reads `size` bytes from the terminal as
    they come (raw, no echo) into the file `name` of `folder`, followed by the command `then`, and
    waits until it reads; its path. With a `pause`, the command reads the first byte, then nothing
    for `pause` seconds, then the rest."""
    click_into(w, point)
    read = f"{{ dd bs=1 count=1 status=none; sleep {pause}; head -c {size - 1}; }}" if pause else f"head -c {size}"
    w.xdo("type", "--delay", "30", f"stty raw -echo; {read} > {name}; stty sane{then and '; ' + then}")
    w.key("Return")
    file = os.path.join(folder, name)
    check(wait(lambda: os.path.exists(file), 30), f"{name}: head reads the terminal")
    return file


def read_whole(w, label, file, expected, progress, beat, seconds):
    """Checks that the program read `expected` whole and in order within `seconds`, and that the page
    answered the heartbeat between the paste's pieces as the program read them (`progress`, from
    the paste's key on); the box of the first terminal stays empty."""
    full = wait(lambda: size_of(file) == len(expected), seconds, 0.05)
    bare, counts = unanswered(beat.stop(), progress.stop(), len(expected))
    load = open("/proc/loadavg").read().split()[0]
    check(full and hashlib.sha256(open(file, "rb").read()).digest() == hashlib.sha256(expected).digest(),
          f"{label}: the program read every byte in order ({size_of(file)} of {len(expected)} bytes; load {load})")
    check(full and not bare, f"{label}: the page answered the heartbeat while each {PIECES_UNANSWERED} pieces of the "
                             f"paste reached the program (none in stretches {bare}; answers {counts}; load {load})")
    boxes = terminal_inputs(w)
    check(bool(boxes) and boxes[0].get("length") == 0,
          f"{label}: the terminal's text box stays empty ({boxes[0].get('length') if boxes else None} characters)")


# (bytes, what is checked beside the program's reading): the output of the command after the paste
# comes on the screen; a command typed into another pane during it is on the screen while the
# program has not read the paste yet (it reads the first byte, then pauses for PAUSE_S: the rest of
# the paste waits in the window, the server and the terminal meanwhile).
PASTES = ((2_000_000, "after"), (20_000_000, "during"))
# Far longer than the other pane's command takes to be typed and drawn on a loaded machine.
PAUSE_S = 20


def paste(w, home, artifacts):
    folder = os.path.join(home.path, "projects", "pasted")
    points = open_pane(w, folder, "pasted", panes=3)
    if points is None:
        return
    (left, right, below) = points
    beat = Heartbeat(w, folder, below)
    for size, beside in PASTES:
        label = f"paste {size / 1_000_000:g} MB"
        text = paste_text(size)
        # In raw mode the program reads every byte as it was sent, the pasted line ends as CR.
        expected = text.replace(b"\n", b"\r")
        clipboard = offer(w, text)
        beat.start(f"beats{size}")
        name = f"pasted{size}"
        file = reading(w, folder, left, name, len(expected), RED_BLOCK if beside == "after" else "",
                       PAUSE_S if beside == "during" else 0)
        before = os.path.join(artifacts, f"{name}-before.png")
        w.display.screenshot(before)
        base = red_pixels(before)
        progress = Progress(file)
        pressed = time.monotonic()
        w.key("ctrl+shift+v")
        if beside == "after":
            full = wait(lambda: size_of(file) == len(expected), HANG_S * 2, 0.02)
            shown, _ = on_screen(w, artifacts, f"{name}-after", base, time.monotonic())
            check(full and shown is not None,
                  f"{label}: the output after it comes on the screen ({shown} s after its arrival)")
        else:
            click_into(w, right)
            w.xdo("type", "--delay", "30", RED_BLOCK)
            entered = time.monotonic()
            w.key("Return")
            shown, read = on_screen(w, artifacts, f"{name}-other", base, entered, after=lambda: size_of(file))
            check(shown is not None and read < len(expected),
                  f"{label}: a command typed into another pane meanwhile is on the screen while the paste is "
                  f"read ({read} of {len(expected)} bytes read then; {shown} s after Enter, "
                  f"{entered - pressed:.2f} s after the paste key)")
        read_whole(w, label, file, expected, progress, beat, 300)
        withdraw(clipboard)
        click_into(w, left)
        w.xdo("type", "--delay", "30", "clear")
        w.key("Return")
        time.sleep(1)
    w.display.screenshot(os.path.join(artifacts, "paste-end.png"))


def paste_routes(w, home, artifacts):
    """The context menu's Paste of a terminal pastes as the key does; a middle click in a terminal
    pastes the primary selection; Ctrl+Shift+V in a text field pastes there."""
    folder = os.path.join(home.path, "projects", "routes")
    points = open_pane(w, folder, "routes", panes=2)
    if points is None:
        return
    (left, right) = points
    beat = Heartbeat(w, folder, right)

    text = paste_text(20_000_000)
    expected = text.replace(b"\n", b"\r")
    clipboard = offer(w, text)
    beat.start("beats-menu")
    file = reading(w, folder, left, "menu", len(expected))
    w.xdo("mousemove", *left, "click", "3")
    item = wait(lambda: next((n for n in w.nodes() if n["role"] == "menu item" and n["name"] == "Paste"
                              and n["showing"]), None), HANG_S, 0.3)
    check(item is not None, "context menu: it offers Paste")
    progress = Progress(file)
    if item is not None:
        w.xdo("mousemove", str(item["x"] + item["w"] // 2), str(item["y"] + item["h"] // 2), "click", "1")
    read_whole(w, "context menu: 20 MB", file, expected, progress, beat, 300)
    withdraw(clipboard)

    # Both selections offered at once: the program reads the primary selection, once, and nothing
    # else within the next seconds.
    primary = b"from the primary selection"
    clipboard = offer(w, b"from the clipboard".ljust(len(primary), b"."))
    selection = offer(w, primary, "primary")
    click_into(w, left)
    w.xdo("type", "--delay", "30",
          "stty raw -echo; timeout 8 cat > middle; stty sane; touch middle-done")
    w.key("Return")
    middle = os.path.join(folder, "middle")
    check(wait(lambda: os.path.exists(middle), 30), "middle click: cat reads the terminal")
    w.xdo("click", "2")
    wait(lambda: os.path.exists(os.path.join(folder, "middle-done")), 30)
    got = open(middle, "rb").read() if os.path.exists(middle) else None
    check(got == primary, f"middle click: the terminal gets the primary selection once ({got!r})")
    withdraw(selection)
    withdraw(clipboard)

    # The find bar's field, over the first terminal.
    click_into(w, left)
    w.key("ctrl+shift+f")
    field = w.find("entry", "Find", seconds=HANG_S)
    check(field is not None and field["focused"], "text field: the find bar's field has the focus")
    clipboard = offer(w, b"needle")
    w.key("ctrl+shift+v")
    field = wait(lambda: next((n for n in w.tree() if n["role"] == "entry" and n["name"] == "Find"
                               and n.get("text") == "needle"), None), HANG_S, 0.3)
    check(field is not None, "text field: Ctrl+Shift+V pastes the clipboard into it")
    withdraw(clipboard)
    w.display.screenshot(os.path.join(artifacts, "paste-routes-end.png"))


# A text that would act as keys if its control characters were sent as such: the terminal's
# interrupt, suspend, quit and stop characters, NUL, a paste's end marker, DEL and a C1 control
# (U+009B in UTF-8); and what the program gets for it: each shown by its stand-in.
CONTROLS = b"SAFE\x03\x1a\x1c\x13\x00\x1b[201~\x7f\xc2\x9btouch MARK"
SHOWN = "SAFE\u2403\u241a\u241c\u2413\u2400\u241b[201~\u2421\ufffdtouch MARK".encode()


def pasted_as(text):
    """The bytes a program reads for a pasted `text` without bracketed paste: line ends as CR, a NUL
    as its stand-in."""
    return text.replace(b"\n", b"\r").replace(b"\x00", "\u2400".encode())


def paste_controls(w, home, artifacts):
    """Ctrl+Shift+V of texts with control characters: nothing in them acts as a key, a text with a
    NUL reaches the program whole, and keys typed just before and after the paste key come before
    and after its text."""
    folder = os.path.join(home.path, "projects", "controls")
    points = open_pane(w, folder, "controls")
    if points is None:
        return
    (point,) = points
    # At bash's prompt, with bracketed paste on: the text stays on the command line, each control
    # shown, until the typed rest of the line and Enter run it as one command.
    w.xdo("type", "--delay", "30", "bind 'set enable-bracketed-paste on'; clear")
    w.key("Return")
    clipboard = offer(w, b"echo " + CONTROLS)
    w.key("ctrl+shift+v")
    w.xdo("type", "--delay", "30", " > out; touch done")
    w.display.screenshot(os.path.join(artifacts, "controls-pasted.png"))
    w.key("Return")
    check(wait(lambda: os.path.exists(os.path.join(folder, "done")), 60), "controls: the line runs after Enter")
    out = os.path.join(folder, "out")
    got = open(out, "rb").read() if os.path.exists(out) else None
    check(got == SHOWN + b"\n", f"controls: echo printed the whole text, each control shown ({got!r})")
    check(not os.path.exists(os.path.join(folder, "MARK")), "controls: nothing in the text ran")
    w.display.screenshot(os.path.join(artifacts, "controls-ran.png"))
    withdraw(clipboard)

    # A NUL near the start of a long text: the program reads all of it.
    lines = b"before the NUL \x00 after it\n" + paste_text(1_000_000)
    expected = pasted_as(lines) + SHOWN
    clipboard = offer(w, lines + CONTROLS)
    file = reading(w, folder, point, "whole", len(expected), "clear")
    w.key("ctrl+shift+v")
    full = wait(lambda: size_of(file) == len(expected), 120, 0.05)
    got = open(file, "rb").read() if os.path.exists(file) else b""
    check(full and got == expected, f"NUL: the program read the whole text ({len(got)} of {len(expected)} bytes)")
    withdraw(clipboard)

    # Keys typed at once before and after the paste key, as a user types faster than the page takes
    # them: the program reads them and the text in the order they were typed.
    clipboard = offer(w, b"<pasted>")
    expected = b"0123456789<pasted>abcdefghij"
    file = reading(w, folder, point, "ordered", len(expected))
    w.xdo("key", "--delay", "0", *"0123456789", "ctrl+shift+v", *"abcdefghij")
    wait(lambda: size_of(file) == len(expected), 60, 0.05)
    got = open(file, "rb").read() if os.path.exists(file) else b""
    check(got == expected, f"order: the paste comes between the keys typed before and after it ({got!r})")
    withdraw(clipboard)
    w.display.screenshot(os.path.join(artifacts, "controls-end.png"))


CASES = {"restart": restart, "flood": flood, "beside": beside, "keys_first": keys_first, "paste": paste,
         "paste_routes": paste_routes, "paste_controls": paste_controls}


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
