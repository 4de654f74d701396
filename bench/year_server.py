"""The server on a year of records, beside older builds: for stores of 500 workspaces with 5,000
and with 20,000 threads, and of 5,000 workspaces with 50,000 (40 % of the threads in one
workspace, made by bench/year_store.py), the time from the start to the first answer, GET /threads
(the first after the start, and again) and the activity snapshot (the first after the start: from
opening the stream to its last snapshot event). Figures only, nothing passes or fails.

    cmake --build build --target corvelane-server &&
      python3 bench/year_server.py build/corvelane-server c1b4f83=OLD/corvelane-server 7910e7d=OTHER/corvelane-server

Every build gets a copy of the same seeded database (the workspaces' folders are shared) and
starts once on it before it is timed, so that what a first start of a new build does to an older
file once (an index made) is not counted. Each run starts each build anew, the builds taking turns;
three runs, min / median / max. The servers run pinned to the first four usable cores, this driver
on the next four. Before any timing, every build's GET /threads and activity snapshot are checked:
each lists every seeded thread, and every build answers the same bytes as the first (in the
snapshot, the same thread events).

`--sizes 500x5000,500x20000,5000x50000` picks the stores; `--runs N` the runs."""

import argparse
import http.client
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import year_store  # noqa: E402

CORES = sorted(os.sched_getaffinity(0))
SERVING = CORES[:4]
DRIVING = CORES[4:8] or CORES
LIMIT = 600  # seconds: only a hang takes this long


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """A build started on a database, pinned to the serving cores; `first` is the time from the
    start to its first answer (GET /workspaces), in ms."""

    def __init__(self, binary, db, home):
        self.port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "CORVELANE_"))}
        env.update(HOME=home, CORVELANE_DB=db, CORVELANE_FAKE_ENGINE="1", CORVELANE_TEST_PORT=str(self.port))
        t0 = time.perf_counter()
        self.proc = subprocess.Popen(["taskset", "-c", ",".join(map(str, SERVING)), binary], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + LIMIT
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("%s ended at its start" % binary)
            try:
                status, _ = self.get("/workspaces", timeout=LIMIT)
                if status == 200:
                    break
            except OSError:
                if time.monotonic() > end:
                    raise RuntimeError("%s did not answer" % binary)
                time.sleep(0.001)
        self.first = (time.perf_counter() - t0) * 1000

    def get(self, path, timeout=LIMIT):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        c.request("GET", path, headers={"Host": "127.0.0.1:%d" % self.port})
        r = c.getresponse()
        body = r.read()
        c.close()
        return r.status, body

    def timed_get(self, path):
        t = time.perf_counter()
        status, body = self.get(path)
        if status != 200:
            raise RuntimeError("GET %s answered %d" % (path, status))
        return (time.perf_counter() - t) * 1000, body

    def snapshot(self, threads):
        """Opens the activity stream and reads it until its snapshot has given `threads` threads
        (the last of its records; no notification is seeded): the time in ms and the thread events'
        lines."""
        mark = b'"type":"thread.updated"'
        t = time.perf_counter()
        s = socket.create_connection(("127.0.0.1", self.port), timeout=LIMIT)
        s.sendall(("GET /activity/stream HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % self.port).encode())
        raw = bytearray()
        seen, scanned = 0, 0
        while seen < threads:
            chunk = s.recv(1 << 20)
            if not chunk:
                raise RuntimeError("the stream ended before its snapshot")
            raw += chunk
            # Counts the marks in what came, a mark cut between two reads included.
            start = max(0, scanned - len(mark) + 1)
            seen += raw.count(mark, start) - raw.count(mark, start, scanned)
            scanned = len(raw)
        elapsed = (time.perf_counter() - t) * 1000
        s.close()
        body = dechunk(bytes(raw[raw.find(b"\r\n\r\n") + 4:]))
        return elapsed, [line for line in body.split(b"\n") if mark in line]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def dechunk(data):
    """The body of a chunked answer, as far as it came."""
    out, at = bytearray(), 0
    while True:
        line_end = data.find(b"\r\n", at)
        if line_end < 0:
            break
        size = int(data[at:line_end].split(b";")[0] or b"0", 16)
        if size == 0:
            break
        out += data[line_end + 2:line_end + 2 + size]
        at = line_end + 2 + size + 2
    return bytes(out)


def three(values):
    return "%8.1f / %8.1f / %8.1f" % (min(values), statistics.median(values), max(values))


def measure(builds, workspaces, threads, runs, root):
    folders = os.path.join(root, "work")
    seeded = os.path.join(root, "seed", "corvelane.db")
    t = time.monotonic()
    year_store.seed(seeded, folders, workspaces, threads, messages=2, server=builds[0][1])
    print("seeded %d workspaces, %d threads in %.0f s" % (workspaces, threads, time.monotonic() - t), flush=True)
    dbs, homes = {}, {}
    reference = None
    for name, binary in builds:
        folder = os.path.join(root, name)
        os.makedirs(folder)
        dbs[name] = os.path.join(folder, "corvelane.db")
        shutil.copyfile(seeded, dbs[name])
        homes[name] = os.path.join(folder, "home")
        os.makedirs(homes[name])
        # The first start, not timed; then the check of its answers.
        server = Server(binary, dbs[name], homes[name])
        _, listed = server.timed_get("/threads")
        _, snap = server.snapshot(threads)
        server.stop()
        if listed.count(b'"workspaceId"') != threads or len(snap) != threads:
            raise RuntimeError("%s lists %d threads, its snapshot %d, not %d"
                               % (name, listed.count(b'"workspaceId"'), len(snap), threads))
        if reference is None:
            reference = (name, listed, snap)
        elif (listed, snap) != reference[1:]:
            raise RuntimeError("%s answers other bytes than %s" % (name, reference[0]))
    figures = {name: {"first": [], "threads": [], "again": [], "snapshot": []} for name, _ in builds}
    for run in range(runs):
        order = builds if run % 2 == 0 else list(reversed(builds))
        for name, binary in order:
            server = Server(binary, dbs[name], homes[name])
            f = figures[name]
            f["first"].append(server.first)
            f["threads"].append(server.timed_get("/threads")[0])
            f["again"].append(server.timed_get("/threads")[0])
            f["snapshot"].append(server.snapshot(threads)[0])
            server.stop()
    label = "%d workspaces, %d threads (%.1f MB)" % (workspaces, threads, len(reference[1]) / 1e6)
    print("\n%s; load %s" % (label, " ".join(open("/proc/loadavg").read().split()[:3])))
    print("%-34s %-16s %s" % ("ms, min / median / max", "build", ""))
    for key, what in (("first", "start to first answer"), ("threads", "GET /threads, first"),
                      ("again", "GET /threads, again"), ("snapshot", "activity snapshot, first")):
        for name, _ in builds:
            print("%-34s %-16s %s" % (what, name, three(figures[name][key])), flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("binary", help="this build's corvelane-server")
    p.add_argument("anchors", nargs="*", help="NAME=BINARY of older builds")
    p.add_argument("--sizes", default="500x5000,500x20000,5000x50000")
    p.add_argument("--runs", type=int, default=3)
    a = p.parse_args()
    builds = [("this build", os.path.abspath(a.binary))]
    for anchor in a.anchors:
        name, _, binary = anchor.partition("=")
        builds.append((name, os.path.abspath(binary)))
    os.sched_setaffinity(0, DRIVING)
    print("servers on cores %s, driver on %s; load %s" % (SERVING, DRIVING, open("/proc/loadavg").read().strip()))
    for size in a.sizes.split(","):
        workspaces, threads = (int(n) for n in size.split("x"))
        root = tempfile.mkdtemp(prefix="bench-year-")
        try:
            measure(builds, workspaces, threads, a.runs, root)
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
