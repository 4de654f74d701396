"""The server on a year of records, beside older builds: for stores of 500 workspaces with 5,000
and with 20,000 threads, and of 5,000 workspaces with 50,000 (40 % of the threads in one
workspace, made by bench/year_store.py), the time from the start to the first answer, GET /threads
(the first after the start, and again) and the activity snapshot (from opening the stream to its
last snapshot event; the first after the start, and again). Every figure is taken right after the
start, while the workspaces' first git reports run in the background, as a page that opens with
the program meets them. Figures only, nothing passes or fails.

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

    def timed_get(self, path, room):
        """A GET of `path` read into a buffer of `room` bytes made before the clock starts: the time
        in ms and the body."""
        buffer = bytearray(room)
        view = memoryview(buffer)
        s = socket.create_connection(("127.0.0.1", self.port), timeout=LIMIT)
        t = time.perf_counter()
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (path, self.port)).encode())
        got = 0
        while True:
            n = s.recv_into(view[got:])
            if n == 0:
                break
            got += n
        elapsed = (time.perf_counter() - t) * 1000
        s.close()
        head_end = buffer.find(b"\r\n\r\n", 0, got)
        if not buffer.startswith(b"HTTP/1.1 200"):
            raise RuntimeError("GET %s answered %r" % (path, bytes(buffer[:40])))
        return elapsed, bytes(buffer[head_end + 4:got])

    def snapshot(self, threads, room):
        """Opens the activity stream and reads it until its snapshot has given `threads` threads
        (the last of its records; no notification is seeded): the time in ms and the thread events'
        lines. `room`: more bytes than the snapshot takes. The buffers are made and touched before
        the clock starts, and the body is taken out of its chunks in them as it comes: the driver
        costs the figure little."""
        mark = b'"type":"thread.updated"'
        body = Dechunked(room)
        s = socket.create_connection(("127.0.0.1", self.port), timeout=LIMIT)
        t = time.perf_counter()
        s.sendall(("GET /activity/stream HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % self.port).encode())
        seen, scanned = 0, 0
        while seen < threads:
            if not body.feed(s):
                raise RuntimeError("the stream ended before its snapshot")
            # Counts the marks in what came, a mark cut between two reads included.
            start = max(0, scanned - len(mark) + 1)
            seen += body.data.count(mark, start, body.size) - body.data.count(mark, start, scanned)
            scanned = body.size
        elapsed = (time.perf_counter() - t) * 1000
        s.close()
        return elapsed, [line for line in bytes(body.data[:body.size]).split(b"\n") if mark in line]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Dechunked:
    """The body of a chunked answer read from a socket, from its head on, into buffers of `room`
    bytes made at once."""

    def __init__(self, room):
        self.raw = bytearray(room)
        self.data = bytearray(room)
        self.got = 0   # bytes in `raw`
        self.at = 0    # where reading goes on in `raw`
        self.size = 0  # bytes in `data`
        self.state = "head"
        self.left = 0  # bytes of the current chunk still to come

    def feed(self, sock):
        """Reads what the socket has; false at its end."""
        n = sock.recv_into(memoryview(self.raw)[self.got:])
        if n == 0:
            return False
        self.got += n
        r = self.raw
        while True:
            if self.state in ("head", "size"):
                end = r.find(b"\r\n\r\n" if self.state == "head" else b"\r\n", self.at, self.got)
                if end < 0:
                    return True
                if self.state == "head":
                    self.at, self.state = end + 4, "size"
                    continue
                self.left = int(bytes(r[self.at:end]).split(b";")[0], 16)
                self.at, self.state = end + 2, ("data" if self.left else "done")
            elif self.state == "data":
                n = min(self.left, self.got - self.at)
                if n == 0:
                    return True
                self.data[self.size:self.size + n] = memoryview(r)[self.at:self.at + n]
                self.size += n
                self.at += n
                self.left -= n
                if not self.left:
                    self.state = "crlf"
            elif self.state == "crlf":
                if self.got - self.at < 2:
                    return True
                self.at, self.state = self.at + 2, "size"
            else:
                return True


def three(values):
    return "%8.1f / %8.1f / %8.1f" % (min(values), statistics.median(values), max(values))


def measure(builds, workspaces, threads, runs, root):
    folders = os.path.join(root, "work")
    seeded = os.path.join(root, "seed", "corvelane.db")
    t = time.monotonic()
    year_store.seed(seeded, folders, workspaces, threads, messages=2, server=builds[0][1])
    print("seeded %d workspaces, %d threads in %.0f s" % (workspaces, threads, time.monotonic() - t), flush=True)
    room = (workspaces + threads) * 1024 + (1 << 20)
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
        _, listed = server.timed_get("/threads", room)
        _, snap = server.snapshot(threads, room)
        server.stop()
        if listed.count(b'"workspaceId"') != threads or len(snap) != threads:
            raise RuntimeError("%s lists %d threads, its snapshot %d, not %d"
                               % (name, listed.count(b'"workspaceId"'), len(snap), threads))
        if reference is None:
            reference = (name, listed, snap)
        elif (listed, snap) != reference[1:]:
            raise RuntimeError("%s answers other bytes than %s" % (name, reference[0]))
    figures = {name: {"first": [], "threads": [], "again": [], "snapshot": [], "snapshot again": []}
               for name, _ in builds}
    for run in range(runs):
        order = builds if run % 2 == 0 else list(reversed(builds))
        for name, binary in order:
            server = Server(binary, dbs[name], homes[name])
            f = figures[name]
            f["first"].append(server.first)
            f["threads"].append(server.timed_get("/threads", room)[0])
            f["again"].append(server.timed_get("/threads", room)[0])
            f["snapshot"].append(server.snapshot(threads, room)[0])
            f["snapshot again"].append(server.snapshot(threads, room)[0])
            server.stop()
    label = "%d workspaces, %d threads (%.1f MB)" % (workspaces, threads, len(reference[1]) / 1e6)
    print("\n%s; load %s" % (label, " ".join(open("/proc/loadavg").read().split()[:3])))
    print("%-34s %-16s %s" % ("ms, min / median / max", "build", ""))
    for key, what in (("first", "start to first answer"), ("threads", "GET /threads, first"),
                      ("again", "GET /threads, again"), ("snapshot", "activity snapshot, first"),
                      ("snapshot again", "activity snapshot, again")):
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
