"""Figures of the desktop program against the anchor webview_minimal (a window, a view, one
address); nothing here passes or fails. Under Xvfb, on the test fixture's page:
- first paint: from the start of the process to the fixture's body colour at the screen's centre
  pixel (polled), vantrel-fixture against the anchor on the same files by file://, 10 alternating
  runs each in a home kept across runs, median and worst (the first launch apart);
- memory 15 s in: the program's own RSS, and the PSS of it with its WebKit helpers, against the
  anchor's PSS plus an idle corvelane-server's;
- stripped sizes of vantrel and vantrel-fixture;
- idle cost of vantrel on its own page: the CPU share of its web process, and of the program with
  all its processes, with one focused shell pane whose cursor blinks, over 8 s after a typed key,
  then with `sleep` running in that pane (its status dot pulses), against the same window in the
  thread view where nothing moves; three runs, min/median/max.

    cmake --build build --target vantrel vantrel-fixture corvelane-server bench_webview_minimal
    flock /tmp/port8787.lock /usr/bin/python3 bench/desktop.py build
Only the idle figures: `... bench/desktop.py build idle`.
A day of use compressed, in vantrel: `... bench/desktop.py build day` opens 20 shell panes one after
another beside a pane kept open, prints DAY_BYTES (default 1 GB) of output among them through each
pane's terminal and closes it; prints the web process's RSS 15 s after start (the anchor) and at the
end, and the PSS of all processes; three runs (DAY_RUNS), min/median/max.
Output until it is on the window's screen, in vantrel: `... bench/desktop.py build output` types
`seq 1 3000000` and `yes | head -c 50000000` into a shell pane, each followed by a row of red cells,
and times Enter until that row is on the display (a column of the window's pixels polled), against
the same command read to its end from a bare pseudo-terminal (script(1)) in the same run. The window
(Xvfb, vantrel and its processes) and the anchor run on OUTPUT_CORES (default 2-5), the poller and
the keys on DRIVER_CORES (default 6); three runs each (OUTPUT_RUNS), anchor and window in turn,
min/median/max; OUTPUT_COMMANDS=seq (or yes) times one of them. A run whose row is not on the
screen within OUTPUT_GIVE_UP seconds (default 300) ends the runs: the pane shows no output any
more. The terminal draws with WebGL where the window has WebGL2; MESA_GL_VERSION_OVERRIDE=2.1
MESA_GLES_VERSION_OVERRIDE=2.0 in the environment give it the DOM renderer.
Input beside a flood, in vantrel: `... bench/desktop.py build beside` shows two shell panes side by
side; a command typed into the right one at 25 and at 100 ms a key, Enter included (a row of red
cells, then a file made), is timed from Enter until its shell made the file and until the row is on
the display, with the keys its shell had not read yet when Enter was typed and what the flood wrote
from Enter until the shell read it; and a program in the right pane times the terminal's round trip
through the window's page (a cursor position query, answered by the page's terminal, every 5 ms for
4 s); each with the panes idle (the anchor) and while `yes` floods the left pane. Cores as for
`output`; three runs each (BESIDE_RUNS), min/median/max."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "desktop"))
import harness  # noqa: E402
from Xlib import X, display as xdisplay  # noqa: E402

BODY = (0x2a, 0x7f, 0x3f)


def fixture_copy(source):
    """The fixture's files with its root-relative addresses made relative, for file://."""
    folder = tempfile.mkdtemp(prefix="webview-bench-")
    shutil.copytree(source, folder, dirs_exist_ok=True)
    page = os.path.join(folder, "index.html")
    with open(page) as f:
        text = f.read()
    with open(page, "w") as f:
        f.write(text.replace('href="/', 'href="').replace('src="/', 'src="'))
    return folder


def centre_pixel(d):
    screen = d.screen()
    image = screen.root.get_image(screen.width_in_pixels // 2, screen.height_in_pixels // 2, 1, 1, X.ZPixmap,
                                  0xffffffff)
    b, g, r = image.data[0], image.data[1], image.data[2]
    return r, g, b


def first_paint(home, argv, d):
    start = time.monotonic()
    process = home.start(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while time.monotonic() - start < 30:
            if centre_pixel(d) == BODY:
                return time.monotonic() - start
            time.sleep(0.005)
        return float("nan")
    finally:
        harness.stop(process)
        time.sleep(0.5)


def tree(pid):
    """`pid` and its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except OSError:
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def field(pid, name, path="status"):
    try:
        with open(f"/proc/{pid}/{path}") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def child_named(parent, name):
    for p in tree(parent):
        try:
            with open(f"/proc/{p}/comm") as f:
                if f.read().strip() == name[:15]:
                    return p
        except OSError:
            pass
    return None


def memory(home, argv, name):
    process = home.start(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(15)
        pid = child_named(process.pid, name)
        rss = field(pid, "VmRSS")
        pss = sum(field(p, "Pss", "smaps_rollup") for p in tree(pid))
        return rss, pss
    finally:
        harness.stop(process)
        time.sleep(0.5)


API = "http://127.0.0.1:8787"
TICKS = os.sysconf("SC_CLK_TCK")


def call(method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(API + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"} if data else {})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.loads(answer.read() or b"null")


def wait_answering(deadline):
    """Waits until the program's server answers, at the latest until `deadline` (monotonic)."""
    while True:
        try:
            call("GET", "/panes")
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def cpu_seconds(pids):
    """User and system time of `pids`, in seconds."""
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / TICKS


def both(web, everything, seconds):
    """The CPU shares of the web process and of all processes over the same `seconds`."""
    pids_web, pids_all = web(), everything()
    before = cpu_seconds(pids_web), cpu_seconds(pids_all), time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - before[2]
    return (cpu_seconds(pids_web) - before[0]) / elapsed, (cpu_seconds(pids_all) - before[1]) / elapsed


def xdo(display, *argv):
    subprocess.run(["xdotool", *argv], env={**os.environ, "DISPLAY": display.name}, check=True,
                   stdout=subprocess.DEVNULL)


def idle(build, display):
    """One run of the idle figures: (web process, all processes) with the cursor blinking, then
    with a command that prints nothing running in the pane (its status dot pulses), then in the
    thread view."""
    with harness.Home(display) as home:
        repo = os.path.join(home.path, "proj")
        os.makedirs(repo)
        subprocess.run(["git", "init", "-q", repo], check=True)
        process = home.start([os.path.join(build, "vantrel")], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 30
            wait_answering(deadline)
            workspace = call("POST", "/workspaces", {"name": "proj", "path": repo})
            pane = call("POST", "/panes", {"workspaceId": workspace["id"], "kind": "shell"})["pane"]
            window = None
            while not window and time.monotonic() < deadline + 30:
                window = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Vantrel$"],
                                        env={**os.environ, "DISPLAY": display.name}, capture_output=True,
                                        text=True).stdout.split()
                time.sleep(0.2)
            time.sleep(3)
            # A click in the middle of the window puts the keyboard focus into the pane's terminal.
            web = lambda: [p for p in tree(process.pid) if comm(p).startswith("WebKitWebProces")]
            everything = lambda: tree(process.pid)
            xdo(display, "mousemove", "--window", window[0], "800", "500", "click", "1")
            xdo(display, "mousemove", "0", "0")
            time.sleep(1)
            # A typed key (a space taken back), as a user's last key before a pause.
            xdo(display, "key", "--window", window[0], "space", "BackSpace")
            time.sleep(0.5)
            blinking = both(web, everything, 8)
            harness.terminal_input(pane["id"], "sleep 600\r")
            time.sleep(3)
            working = both(web, everything, 8)
            harness.terminal_input(pane["id"], "\x03")
            xdo(display, "key", "--window", window[0], "ctrl+shift+2")
            time.sleep(3)
            thread = both(web, everything, 10)
            return blinking, working, thread
        finally:
            harness.stop(process)
            time.sleep(0.5)


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def idle_figures(build):
    runs = []
    with harness.Display() as display:
        for _ in range(3):
            runs.append(idle(build, display))
    spread = lambda xs: "min {:.1f} %, median {:.1f} %, max {:.1f} %".format(
        min(xs) * 100, statistics.median(xs) * 100, max(xs) * 100)
    for i, what in ((0, "web process"), (1, "all processes")):
        print(f"idle, one focused shell pane, cursor blinking, {what}: {spread([r[0][i] for r in runs])}")
        print(f"idle, the pane working (`sleep`, its dot pulsing), {what}: {spread([r[1][i] for r in runs])}")
        print(f"idle, thread view, nothing moving, {what}: {spread([r[2][i] for r in runs])}")


def settle_cpu(pids, quiet=0.15, most=600):
    """Waits until `pids` together use less than `quiet` of a core over a second."""
    deadline = time.monotonic() + most
    while time.monotonic() < deadline:
        before = cpu_seconds(pids())
        time.sleep(1)
        if cpu_seconds(pids()) - before < quiet:
            return


def day(build, display, total):
    """One compressed day in vantrel: (web RSS after start, web RSS at the end, PSS of all after
    start, PSS of all at the end), in KiB."""
    with harness.Home(display) as home:
        repo = os.path.join(home.path, "proj")
        os.makedirs(repo)
        subprocess.run(["git", "init", "-q", repo], check=True)
        done = os.path.join(home.path, "done")
        os.makedirs(done)
        process = home.start([os.path.join(build, "vantrel")], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 30
            wait_answering(deadline)
            web = lambda: [p for p in tree(process.pid) if comm(p).startswith("WebKitWebProces")]
            everything = lambda: tree(process.pid)
            workspace = call("POST", "/workspaces", {"name": "proj", "path": repo})
            kept = call("POST", "/panes", {"workspaceId": workspace["id"], "kind": "shell"})
            tab = kept["tab"]["id"]
            time.sleep(15)
            settle_cpu(web)
            start = (sum(field(p, "VmRSS") for p in web()), sum(field(p, "Pss", "smaps_rollup") for p in everything()))
            panes = 20
            for i in range(panes):
                pane = call("POST", "/panes", {"workspaceId": workspace["id"], "kind": "shell", "tabId": tab,
                                               "besidePaneId": kept["pane"]["id"]})["pane"]
                time.sleep(2)
                marker = os.path.join(done, str(i))
                harness.terminal_input(pane["id"], f"yes {'x' * 99} | head -c {total // panes}; touch {marker}\r")
                while not os.path.exists(marker):
                    time.sleep(0.5)
                settle_cpu(web)
                call("DELETE", f"/panes/{pane['id']}")
                time.sleep(1)
            time.sleep(5)
            settle_cpu(web)
            end = (sum(field(p, "VmRSS") for p in web()), sum(field(p, "Pss", "smaps_rollup") for p in everything()))
            return start[0], end[0], start[1], end[1]
        finally:
            harness.stop(process)
            time.sleep(0.5)


def day_figures(build):
    total = int(os.environ.get("DAY_BYTES", 1_000_000_000))
    runs = []
    with harness.Display() as display:
        for _ in range(int(os.environ.get("DAY_RUNS", 3))):
            runs.append(day(build, display, total))
    spread = lambda xs, unit="MiB", scale=1024: "min {:.1f} {u}, median {:.1f} {u}, max {:.1f} {u}".format(
        min(xs) / scale, statistics.median(xs) / scale, max(xs) / scale, u=unit)
    print(f"a day compressed: 20 shell panes, {total / 1e9:g} GB of terminal output")
    print(f"web process RSS after start: {spread([r[0] for r in runs])}")
    print(f"web process RSS at the end: {spread([r[1] for r in runs])}")
    print(f"ratio end / start: {spread([r[1] / r[0] for r in runs], '×', 1)}")
    print(f"all processes PSS after start: {spread([r[2] for r in runs])}; at the end: {spread([r[3] for r in runs])}")


def cores(name, default):
    text = os.environ.get(name, default)
    out = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        out.update(range(int(low), int(high or low) + 1))
    return out


# The row printed after each command: 60 cells on the dark theme's red (ANSI background 41), which
# neither the typed command nor its output holds.
RED_ROW = r"printf '\e[41m%60s\e[m\n' ''"
RED = (0xef, 0x6b, 0x6b)


def pty_read(command, where):
    """Seconds until `command`'s output in a bare pseudo-terminal has been read to its end, and its bytes."""
    start = time.monotonic()
    child = subprocess.Popen(["taskset", "-c", where, "script", "-qfec", command, "/dev/null"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    size = 0
    while True:
        chunk = child.stdout.read1(1 << 20)
        if not chunk:
            break
        size += len(chunk)
    child.wait()
    return time.monotonic() - start, size


def red_rows(d, column):
    """How many pixels of the window's column `column` (x, top, height) show the red row's colour."""
    x_, top, height = column
    image = d.screen().root.get_image(x_, top, 1, height, X.ZPixmap, 0xffffffff)
    data = image.data
    return sum(1 for i in range(0, len(data), 4) if (data[i + 2], data[i + 1], data[i]) == RED)


def output_figures(build):
    work = cores("OUTPUT_CORES", "2-5")
    driver = cores("DRIVER_CORES", "6")
    where = ",".join(map(str, sorted(work)))
    os.sched_setaffinity(0, driver)
    runs = int(os.environ.get("OUTPUT_RUNS", 3))
    commands = [("seq 1 3000000", sum(len(str(i)) + 2 for i in range(1, 3_000_001))),
                ("yes | head -c 50000000", 50_000_000 * 3 // 2)]
    only = os.environ.get("OUTPUT_COMMANDS")
    if only:
        commands = [c for c in commands if c[0].split()[0] in only.split(",")]
    with harness.Display() as display, harness.Home(display) as home:
        os.sched_setaffinity(display.xvfb.pid, work)
        d = xdisplay.Display(display.name)
        repo = os.path.join(home.path, "proj")
        os.makedirs(repo)
        subprocess.run(["git", "init", "-q", repo], check=True)
        # The anchor's answer, before any timing: the whole output.
        for command, size in commands:
            _, got = pty_read(command, where)
            if got != size:
                raise SystemExit(f"the bare pseudo-terminal gave {got} bytes for {command!r}, not {size}")
        process = home.start(["taskset", "-c", where, os.path.join(build, "vantrel")], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        try:
            wait_answering(time.monotonic() + 60)
            workspace = call("POST", "/workspaces", {"name": "proj", "path": repo})
            call("POST", "/panes", {"workspaceId": workspace["id"], "kind": "shell"})
            window = None
            while not window:
                window = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Vantrel$"],
                                        env={**os.environ, "DISPLAY": display.name}, capture_output=True,
                                        text=True).stdout.split()
                time.sleep(0.2)
            geometry = d.create_resource_object("window", int(window[0])).get_geometry()
            origin = d.create_resource_object("window", int(window[0])).translate_coords(d.screen().root, 0, 0)
            left, top = -origin.x, -origin.y
            time.sleep(5)
            # The pane fills the window's middle: a click there gives its terminal the keys; the
            # red row begins at the terminal's first column and reaches past the window's 35 %.
            xdo(display, "mousemove", str(left + geometry.width * 2 // 5), str(top + geometry.height * 3 // 5),
                "click", "1")
            column = (left + geometry.width * 35 // 100, top, geometry.height)
            figures = {command: ([], []) for command, _ in commands}
            try:
                run_all(runs, commands, figures, where, display, d, column)
            except StopRuns:
                print(f"the red row was not on the screen {GIVE_UP_S} s after Enter: the pane shows no output")
        finally:
            harness.stop(process)
    spread = lambda xs: "min {:.2f} s, median {:.2f} s, max {:.2f} s".format(min(xs), statistics.median(xs), max(xs))
    print(f"output until on the window's screen, {runs} runs; window and anchor on cores {where}")
    for command, (bare, shown) in figures.items():
        if not shown or not bare:
            continue
        print(f"{command}: bare pseudo-terminal {spread(bare)}")
        print(f"{command}: vantrel window     {spread(shown)}")
        print(f"{command}: ratio of medians   {statistics.median(shown) / statistics.median(bare):.2f}")


class StopRuns(Exception):
    """The window did not show what it was given within GIVE_UP_S."""


GIVE_UP_S = float(os.environ.get("OUTPUT_GIVE_UP", 300))


def run_all(runs, commands, figures, where, display, d, column):
    """For each command in turn, `runs` times the bare pseudo-terminal and then the window."""
    for command, _ in commands:
        for _ in range(runs):
            figures[command][0].append(pty_read(command, where)[0])
            # A clear screen, then the command typed; Enter starts the clock.
            xdo(display, "type", "--delay", "20", "clear")
            xdo(display, "key", "Return")
            cleared = time.monotonic()
            while red_rows(d, column) > 0:
                if time.monotonic() - cleared > GIVE_UP_S:
                    raise StopRuns
                time.sleep(0.05)
            time.sleep(0.5)
            xdo(display, "type", "--delay", "20", f"{command}; {RED_ROW}")
            time.sleep(0.5)
            start = time.monotonic()
            xdo(display, "key", "Return")
            # A pane whose viewer was cut off never shows the row again: the runs end there.
            while red_rows(d, column) < 8:
                if time.monotonic() - start > GIVE_UP_S:
                    raise StopRuns
                time.sleep(0.005)
            figures[command][1].append(time.monotonic() - start)

def start_window(build, home, where):
    """vantrel on the cores `where`, with the address of its session bus for the accessibility tree:
    (the process, its window)."""
    from page_test import Window
    bus = os.path.join(home.path, "bus")
    process = home.start(["sh", "-c", f'echo "$DBUS_SESSION_BUS_ADDRESS" > "{bus}"; '
                                      f'exec taskset -c {where} "{os.path.join(build, "vantrel")}"'],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    address = harness.wait(lambda: os.path.exists(bus) and open(bus).read().strip(), 15)
    return process, Window(home.display, {**home.env, "DBUS_SESSION_BUS_ADDRESS": address or ""})


# The typing speeds of the input rows: milliseconds from one key to the next, Enter included.
KEY_DELAYS = (25, 100)


def beside_figures(build):
    from terminal_test import HEARTBEAT, click_into, io_count, processes_in
    work = cores("OUTPUT_CORES", "2-5")
    where = ",".join(map(str, sorted(work)))
    os.sched_setaffinity(0, cores("DRIVER_CORES", "6"))
    runs = int(os.environ.get("BESIDE_RUNS", 3))
    figures = {key: ([], []) for key in ("beat", "beat99")}
    for delay in KEY_DELAYS:
        for key in ("enter", "drawn", "behind", "flooded"):
            figures[key, delay] = ([], [])
    with harness.Display() as display, harness.Home(display) as home:
        os.sched_setaffinity(display.xvfb.pid, work)
        d = xdisplay.Display(display.name)
        repo = os.path.realpath(os.path.join(home.path, "proj"))
        os.makedirs(repo)
        subprocess.run(["git", "init", "-q", repo], check=True)
        with open(os.path.join(repo, "beat.py"), "w") as f:
            f.write(HEARTBEAT)
        process, w = start_window(build, home, where)
        try:
            wait_answering(time.monotonic() + 60)
            workspace = call("POST", "/workspaces", {"name": "proj", "path": repo})
            left = call("POST", "/panes", {"workspaceId": workspace["id"], "kind": "shell"})["pane"]
            right = call("POST", "/panes", {"workspaceId": workspace["id"], "kind": "shell", "tabId": left["tabId"],
                                            "besidePaneId": left["id"], "direction": "row"})["pane"]
            menus = harness.wait(lambda: sorted((n for n in w.tree() if n["role"] == "toggle button"
                                                 and n["name"] == "Pane menu"), key=lambda n: n["x"]) or None, 60, 0.5)
            if not menus or len(menus) != 2:
                raise SystemExit("the two panes are not shown")
            time.sleep(3)
            # A point in the right pane's terminal below its header, and the column of pixels through
            # it, which the red row crosses: its 60 cells reach from the terminal's first column past
            # the middle of the pane.
            point = (str(menus[1]["x"] - 150), str(menus[1]["y"] + 150))
            click_into(w, point)
            column = (int(point[0]), menus[1]["y"] + menus[1]["h"], 1200 - menus[1]["y"] - menus[1]["h"])
            shell = shell_of(repo, right["id"])
            flood = lambda: sum(io_count(p, "wchar") for p in processes_in(repo, {"yes"}))
            for run in range(runs):
                for flooding in (False, True):
                    one_beside(display, d, column, repo, left["id"], right["id"], f"{run}{int(flooding)}", flooding,
                               figures, flood, lambda: io_count(shell, "rchar"))
        finally:
            harness.stop(process)
    spread = lambda xs, unit="s", scale=1, digits=3: "min {:.{n}f} {u}, median {:.{n}f} {u}, max {:.{n}f} {u}".format(
        min(xs) * scale, statistics.median(xs) * scale, max(xs) * scale, u=unit, n=digits)
    print(f"input beside a flood, {runs} runs; window on cores {where}; idle (anchor), then while `yes` floods the left pane")
    rows = []
    for delay in KEY_DELAYS:
        rows += [(("enter", delay), f"typed at {delay} ms a key: Enter until the shell ran the command", "s", 1, 3),
                 (("drawn", delay), f"typed at {delay} ms a key: Enter until its output is on the screen", "s", 1, 3),
                 (("behind", delay), f"typed at {delay} ms a key: keys the shell had not read when Enter was typed",
                  "keys", 1, 0),
                 (("flooded", delay), f"typed at {delay} ms a key: bytes the flood wrote from Enter until the shell "
                                      f"read the Enter", "KB", 1e-3, 0)]
    rows += [("beat", "terminal round trip through the page, median", "ms", 1000, 1),
             ("beat99", "terminal round trip through the page, p99", "ms", 1000, 1)]
    for key, what, unit, scale, digits in rows:
        idle_, flooded = figures[key]
        if idle_:
            print(f"{what}: idle {spread(idle_, unit, scale, digits)}")
        if flooded:
            ratio = statistics.median(flooded) / statistics.median(idle_) if idle_ and statistics.median(idle_) else None
            print(f"{what}: flooding {spread(flooded, unit, scale, digits)}"
                  + (f"   (flooding/idle, medians: {ratio:.2f}x)" if ratio is not None else ""))


def shell_of(repo, pane):
    """The id of the shell process of `pane`, which works in `repo`."""
    mark = os.path.join(repo, f"pid-{pane}")
    harness.terminal_input(pane, f"echo $$ > {mark}\r")
    while not (os.path.exists(mark) and open(mark).read().strip()):
        time.sleep(0.05)
    return int(open(mark).read())


def one_beside(display, d, column, repo, left, right, name, flooding, figures, flood, read):
    """One run in the right pane, idle or beside the left pane's flood: the command typed at each of
    KEY_DELAYS, then the round trips; adds to `figures`. `flood` gives what the flood has written so
    far, `read` what the right pane's shell has read."""
    from terminal_test import processes_in
    side = 1 if flooding else 0
    if flooding:
        harness.terminal_input(left, "yes\r")
        while flood() < 20_000_000:
            time.sleep(0.1)
    for delay in KEY_DELAYS:
        harness.terminal_input(right, "clear\r")
        while red_rows(d, column) > 0:
            time.sleep(0.05)
        time.sleep(0.5)
        typed = os.path.join(repo, f"typed{name}-{delay}")
        command = f"{RED_ROW}; touch {os.path.basename(typed)}"
        # The shell reads its keys a byte at a time: it has read the Enter once it read as many
        # bytes more as the command and the Enter have.
        enter_read = read() + len(command) + 1
        xdo(display, "type", "--delay", str(delay), command)
        # Enter follows the last key as every key followed the one before it.
        time.sleep(delay / 1000)
        behind = enter_read - 1 - read()
        flooded_before = flood()
        start = time.monotonic()
        xdo(display, "key", "Return")
        enter = drawn = flooded = None
        while enter is None or drawn is None or flooded is None:
            now = time.monotonic()
            if now - start > GIVE_UP_S:
                raise SystemExit(f"the command typed beside was not drawn within {GIVE_UP_S} s")
            if flooded is None and read() >= enter_read:
                flooded = flood() - flooded_before
            if enter is None and os.path.exists(typed):
                enter = now - start
            if drawn is None and red_rows(d, column) >= 8:
                drawn = now - start
            time.sleep(0.002)
        figures["enter", delay][side].append(enter)
        figures["drawn", delay][side].append(drawn)
        figures["behind", delay][side].append(behind)
        if flooding:
            figures["flooded", delay][side].append(flooded)
    for done in ("stop", "beating"):
        if os.path.exists(os.path.join(repo, done)):
            os.remove(os.path.join(repo, done))
    beats = os.path.join(repo, f"beats{name}")
    harness.terminal_input(right, f"python3 beat.py beats{name}\r")
    while not os.path.exists(os.path.join(repo, "beating")):
        time.sleep(0.05)
    time.sleep(4)
    open(os.path.join(repo, "stop"), "w").close()
    while not os.path.exists(beats):
        time.sleep(0.05)
    trips = sorted(got - sent for sent, got in (map(float, line.split()) for line in open(beats)))
    figures["beat"][side].append(statistics.median(trips))
    figures["beat99"][side].append(trips[min(len(trips) - 1, int(len(trips) * 0.99))])
    if flooding:
        harness.terminal_input(left, "\x03")
        while processes_in(repo, {"yes"}):
            time.sleep(0.1)
        harness.terminal_input(left, "clear\r")
        time.sleep(2)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    if sys.argv[2:] == ["idle"]:
        idle_figures(build)
        return
    if sys.argv[2:] == ["day"]:
        day_figures(build)
        return
    if sys.argv[2:] == ["output"]:
        output_figures(build)
        return
    if sys.argv[2:] == ["beside"]:
        beside_figures(build)
        return
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    fixture = os.path.join(build, "vantrel-fixture")
    anchor = os.path.join(build, "bench", "bench_webview_minimal")
    files = fixture_copy(os.path.join(root, "tests", "fixtures", "web-dist"))
    try:
        with harness.Display() as display:
            d = xdisplay.Display(display.name)
            # Each program keeps one home, as on a user's machine; its first launch, which makes
            # the data folders and compiles the top-frame navigation rule, is reported apart.
            shell, plain = [], []
            with harness.Home(display) as shell_home, harness.Home(display) as plain_home:
                first_shell = first_paint(shell_home, [fixture], d)
                first_plain = first_paint(plain_home, [anchor, "file://" + files + "/index.html"], d)
                for _ in range(10):
                    shell.append(first_paint(shell_home, [fixture], d))
                    plain.append(first_paint(plain_home, [anchor, "file://" + files + "/index.html"], d))
            print(f"first launch: vantrel-fixture {first_shell * 1000:.0f} ms, webview_minimal {first_plain * 1000:.0f} ms")
            for name, times in (("vantrel-fixture", shell), ("webview_minimal", plain)):
                print(f"first paint {name}: median {statistics.median(times) * 1000:.0f} ms, "
                      f"worst {max(times) * 1000:.0f} ms ({len(times)} runs)")
            with harness.Home(display) as home:
                rss, pss = memory(home, [fixture], "vantrel-fixture")
            with harness.Home(display) as home:
                server = subprocess.Popen([os.path.join(build, "corvelane-server")], env=home.env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    a_rss, a_pss = memory(home, [anchor, "file://" + files + "/index.html"], "bench_webview_minimal")
                    s_pss = field(server.pid, "Pss", "smaps_rollup")
                    s_rss = field(server.pid, "VmRSS")
                finally:
                    server.terminate()
                    server.wait()
            print(f"memory 15 s in, vantrel-fixture: RSS {rss / 1024:.1f} MiB; with WebKit helpers PSS {pss / 1024:.1f} MiB")
            print(f"memory 15 s in, webview_minimal: RSS {a_rss / 1024:.1f} MiB; with helpers PSS {a_pss / 1024:.1f} MiB; "
                  f"idle corvelane-server RSS {s_rss / 1024:.1f} MiB, PSS {s_pss / 1024:.1f} MiB; "
                  f"together PSS {(a_pss + s_pss) / 1024:.1f} MiB")
    finally:
        shutil.rmtree(files, ignore_errors=True)
    for name in ("vantrel", "vantrel-fixture"):
        stripped = tempfile.mktemp(prefix=name)
        subprocess.run(["strip", "-o", stripped, os.path.join(build, name)], check=True)
        print(f"stripped size {name}: {os.path.getsize(stripped) / 1e6:.1f} MB")
        os.unlink(stripped)
    idle_figures(build)


if __name__ == "__main__":
    main()
