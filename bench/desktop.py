"""Figures of the desktop program against the anchor webview_minimal (a window, a view, one
address); nothing here passes or fails. Under Xvfb, on the test fixture's page:
- first paint: from the start of the process to the fixture's body colour at the screen's centre
  pixel (polled), vantrel-fixture against the anchor on the same files by file://, 10 alternating
  runs each in a home kept across runs, median and worst (the first launch apart);
- memory 15 s in: the program's own RSS, and the PSS of it with its WebKit helpers, against the
  anchor's PSS plus an idle corvelane-server's;
- stripped sizes of vantrel and vantrel-fixture.

    cmake --build build --target vantrel vantrel-fixture corvelane-server bench_webview_minimal
    flock /tmp/port8787.lock /usr/bin/python3 bench/desktop.py build"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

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


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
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


if __name__ == "__main__":
    main()
