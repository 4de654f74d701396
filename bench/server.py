"""Throughput and scale of corvelane-server beside anchors, in one run; figures only, nothing
passes or fails. Both sides run on loopback ports of their own, pinned to the same cores, and the
driver (this script, wrk) on other cores; each anchor's answer is checked before it is timed:
- a new connection (connect, GET, close), 2,000 in a row, median cost, against nginx;
- GET /workspaces with 20 workspaces at 32 connections (wrk, 5 s) on 2 and 4 cores, against
  nginx with as many workers serving the same body;
- an idle server with 100 workspaces, each a git repository, once its start-up work is done: CPU
  time and wake-ups over 5 s, its threads, and
  the time from start to its first answer (against the same with no workspace);
- git status of 80,000 untracked files, against `git status -uall`;
- resident memory after one status of 240,000 untracked files, against the memory in use.
Event delivery to stream clients is measured by bench/sse_fanout.cpp, beside a plain epoll
broadcaster, and the terminal WebSocket by bench/terminal_socket.cpp, beside a bare
pseudo-terminal and tmux. `make bench` runs all three:

    make bench            (or: cmake --build build --target corvelane-server && python3 bench/server.py build)

`python3 bench/server.py build reads` runs only the new-connection and GET /workspaces rows.
`python3 bench/server.py build vs OLD-BINARY` runs this build's corvelane-server beside an older
one (another commit's, built the same way) instead of the anchors, both pinned to the same two
cores: POST /threads (each request a new thread in one of 20 workspaces, 8 connections, 5 s, a
checkpoint of the database among it: the rate and the server's CPU time per thread) and then
GET /workspaces (the 20 workspaces, 32 connections, 5 s: rate and CPU time per request) on a new
start of each server per run, and the time from start to first answer with 400 git workspaces;
and the time GET /workspaces takes while SQLite's shell holds the database's write lock and two
POST /workspaces wait for it; three runs each, the two taking turns, min / median / max and the
ratio new/old of the medians.
Its homes, databases included, are in /dev/shm: the disk's flushes, which both wait for alike,
vary more from run to run than the two builds differ.

The tools come from Debian: `wrk` and `nginx` are installed here when missing (never by the
project's set-up script)."""

import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
ONLY_READS = len(sys.argv) > 2 and sys.argv[2] == "reads"
OLD_SERVER = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "vs" else None
SERVER = os.path.join(BUILD, "corvelane-server")
CORES = sorted(os.sched_getaffinity(0))
rows = []


def ensure_tools():
    missing = [t for t in ("wrk", "nginx") if not shutil.which(t) and not os.path.exists("/usr/sbin/" + t)]
    if missing:
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends"] + missing, check=True,
                       stdout=subprocess.DEVNULL, timeout=600)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, limit=30.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.002)
    return False


class Server:
    def __init__(self, cores, home=None, binary=SERVER):
        self.port = free_port()
        self.home = home or tempfile.mkdtemp(prefix="bench-home-")
        env = dict(os.environ, HOME=self.home, CORVELANE_FAKE_ENGINE="1", CORVELANE_TEST_PORT=str(self.port),
                   XDG_DATA_HOME=os.path.join(self.home, "data"))
        self.started = time.monotonic()
        self.proc = subprocess.Popen(["taskset", "-c", ",".join(map(str, cores)), binary], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_port(self.port):
            raise RuntimeError("corvelane-server did not start")

    def request(self, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        headers = {"Host": "127.0.0.1:%d" % self.port}
        data = None
        if body is not None:
            data = json.dumps(body)
            headers["Content-Type"] = "application/json"
        c.request(method, path, data, headers)
        r = c.getresponse()
        out = r.read()
        c.close()
        return r.status, out

    def add_workspace(self, folder, name="w"):
        status, body = self.request("POST", "/workspaces", {"name": name, "path": folder})
        if status not in (200, 201):
            raise RuntimeError(body)
        return json.loads(body)["id"]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Nginx:
    def __init__(self, cores, workers, body):
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="bench-nginx-")
        # nginx's workers run as an unprivileged user: the folder and the file must be readable
        # to them (a folder of mkdtemp is 0700, and every answer would be a 404 page).
        os.chmod(self.dir, 0o755)
        with open(os.path.join(self.dir, "workspaces"), "wb") as f:
            f.write(body)
        os.chmod(os.path.join(self.dir, "workspaces"), 0o644)
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write("daemon off; worker_processes %d; pid %s/nginx.pid; error_log stderr crit;\n"
                    "events { worker_connections 4096; }\n"
                    "http { access_log off; default_type application/json;\n"
                    "  server { listen 127.0.0.1:%d; root %s; location / { try_files $uri =404; } } }\n"
                    % (workers, self.dir, self.port, self.dir))
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.proc = subprocess.Popen(["taskset", "-c", ",".join(map(str, cores)), nginx, "-c", conf, "-p", self.dir],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_port(self.port):
            raise RuntimeError("nginx did not start")

    def check(self, path, expected):
        """Refuses to time an anchor that does not answer 200 with the server's own bytes."""
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.request("GET", path, headers={"Host": "127.0.0.1:%d" % self.port})
        r = c.getresponse()
        out = r.read()
        c.close()
        if r.status != 200 or out != expected:
            raise RuntimeError("nginx answers %d with %d bytes, not 200 with the server's %d bytes"
                               % (r.status, len(out), len(expected)))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)


def row(work, ours, anchor, unit):
    ratio = ours / anchor if anchor else float("nan")
    rows.append((work, ours, anchor, unit, ratio))
    print("%-58s %12.3f %12.3f %-8s %8.2fx" % (work, ours, anchor, unit, ratio), flush=True)


def connection_cost(port, path, n=2000):
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (path, port)).encode()
    times = []
    for _ in range(n):
        t = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(request)
            while s.recv(65536):
                pass
        times.append(time.perf_counter() - t)
    return statistics.median(times) * 1000


def interleaved(ours, anchor, rounds=3):
    """Each measure `rounds` times, the two taking turns; the median of each (per member for tuples)."""
    a, b = [], []
    for _ in range(rounds):
        a.append(ours())
        b.append(anchor())
    def median(values):
        if isinstance(values[0], tuple):
            return tuple(statistics.median(v) for v in zip(*values))
        return statistics.median(values)
    return median(a), median(b)


def wrk_run(port, path, cores, connections, seconds, script=None):
    """wrk's figures: requests per second, the 99th percentile in ms, the requests answered and
    those answered with a status other than 2xx or 3xx."""
    extra = ["-s", script] if script else []
    out = subprocess.run(["taskset", "-c", ",".join(map(str, cores)), "wrk", "-t2", "-c%d" % connections,
                          "-d%ds" % seconds, "--latency", "-H", "Host: 127.0.0.1:%d" % port] + extra +
                         ["http://127.0.0.1:%d%s" % (port, path)],
                         capture_output=True, text=True, timeout=seconds + 30).stdout
    figures = {"rps": 0.0, "p99": 0.0, "requests": 0, "failed": 0}
    for line in out.splitlines():
        parts = line.split()
        if line.startswith("Requests/sec:"):
            figures["rps"] = float(parts[1])
        if "requests in" in line:
            figures["requests"] = int(parts[0])
        if line.strip().startswith("Non-2xx or 3xx responses:"):
            figures["failed"] = int(parts[-1])
        if len(parts) == 2 and parts[0] == "99%":
            v = parts[1]
            figures["p99"] = (float(v[:-2]) / 1000 if v.endswith("us") else float(v[:-2]) if v.endswith("ms")
                              else float(v[:-1]) * 1000)
    return figures


def wrk(port, path, cores, connections=32, seconds=3):
    figures = wrk_run(port, path, cores, connections, seconds)
    return figures["rps"], figures["p99"]


def first_answer(home, cores, binary=SERVER):
    """A server started on `home` (a fresh one when None) and its time from start to first answer."""
    t0 = time.monotonic()
    server = Server(cores, home=home, binary=binary)
    server.request("GET", "/workspaces")
    return (time.monotonic() - t0) * 1000, server


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def wakeups(pid):
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def wait_quiet(pid, limit=120.0):
    """Waits until the process has used no CPU for half a second (the new workspace's watcher has
    made its first check, a full status of its own), at most `limit` seconds."""
    end = time.monotonic() + limit
    last = cpu_ticks(pid)
    while time.monotonic() < end:
        time.sleep(0.5)
        now = cpu_ticks(pid)
        if now == last:
            return
        last = now


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def small_repo():
    """A git repository with one commit of a few files and one change in its working tree."""
    folder = tempfile.mkdtemp(prefix="bench-repo-")
    env = dict(os.environ, GIT_AUTHOR_NAME="b", GIT_AUTHOR_EMAIL="b@b", GIT_COMMITTER_NAME="b",
               GIT_COMMITTER_EMAIL="b@b")
    for i in range(5):
        with open(os.path.join(folder, "f%d.txt" % i), "w") as f:
            f.write("one\ntwo\n")
    subprocess.run("git init -q -b main && git add -A && git commit -qm first", shell=True, cwd=folder,
                   env=env, check=True)
    with open(os.path.join(folder, "f0.txt"), "a") as f:
        f.write("three\n")
    return folder


def untracked_repo(count):
    folder = tempfile.mkdtemp(prefix="bench-untracked-")
    subprocess.run(["git", "init", "-q", folder], check=True)
    for d in range(count // 1000):
        sub = os.path.join(folder, "d%03d" % d)
        os.mkdir(sub)
        for i in range(1000):
            with open(os.path.join(sub, "f%04d.txt" % i), "w") as f:
                f.write("one\ntwo\nthree\n")
    return folder


def spread_row(work, new, old, unit):
    """A row of three runs each: min / median / max of this build and the older one, and the ratio
    new/old of the medians."""
    def three(values):
        return "%.4g / %.4g / %.4g" % (min(values), statistics.median(values), max(values))
    ratio = statistics.median(new) / statistics.median(old) if statistics.median(old) else float("nan")
    rows.append((work, statistics.median(new), statistics.median(old), unit, ratio))
    print("%-46s %28s %28s %-10s %6.2fx" % (work, three(new), three(old), unit, ratio), flush=True)


def thread_script(directory, port, workspace_ids):
    """A wrk script whose requests create a thread each, in the workspaces of `workspace_ids` in turn."""
    bodies = [json.dumps({"workspaceId": wid, "engine": "claude", "model": "sonnet", "effort": "high",
                          "mode": "build"}) for wid in workspace_ids]
    path = os.path.join(directory, "threads-%d.lua" % port)
    with open(path, "w") as f:
        f.write("local requests = {}\nlocal n = 0\n"
                "init = function(args)\n"
                "  for _, body in ipairs({%s}) do\n"
                "    requests[#requests + 1] = wrk.format(\"POST\", \"/threads\", {[\"Host\"] = \"127.0.0.1:%d\",\n"
                "      [\"Content-Type\"] = \"application/json\"}, body)\n"
                "  end\n"
                "end\n"
                "request = function()\n  n = n %% #requests + 1\n  return requests[n]\nend\n"
                % (", ".join("[[%s]]" % b for b in bodies), port))
    return path


def checked_server(binary, cores, home, count=20):
    """A server of `binary` on `home` with `count` workspaces of empty folders; refuses one whose
    GET /workspaces does not list them or whose POST /threads does not answer a new idle thread."""
    server = Server(cores, home=home, binary=binary)
    server.folders = [tempfile.mkdtemp(prefix="bench-ws-") for _ in range(count)]
    ids = [server.add_workspace(folder, "w%d" % i) for i, folder in enumerate(server.folders)]
    status, body = server.request("GET", "/workspaces")
    listed = json.loads(body) if status == 200 else None
    if not isinstance(listed, list) or sorted(w.get("id") for w in listed) != sorted(ids):
        raise RuntimeError("%s: GET /workspaces answers %d %r" % (binary, status, body[:200]))
    status, body = server.request("POST", "/threads", {"workspaceId": ids[0], "engine": "claude", "model": "sonnet",
                                                       "effort": "high", "mode": "build"})
    made = json.loads(body) if status == 200 else {}
    if made.get("workspaceId") != ids[0] or made.get("status") != "idle" or not made.get("id"):
        raise RuntimeError("%s: POST /threads answers %d %r" % (binary, status, body[:200]))
    server.ids = ids
    return server


def database_size(home):
    """The size of the database file itself, which in WAL mode grows only at a checkpoint."""
    return sum(os.path.getsize(os.path.join(root, name)) for root, _, names in os.walk(home)
               for name in names if name == "corvelane.db")


def read_beside_a_held_lock(server):
    """Milliseconds that GET /workspaces takes while SQLite's shell holds the database's write lock
    (an unsaved edit in a database browser) and two POST /workspaces wait for it. The lock is let
    go once the read is answered."""
    import threading
    db = os.path.join(server.home, "data", "com.dravelin.vantrel", "corvelane.db")
    shell = subprocess.Popen(["sqlite3", db], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True)
    shell.stdin.write(".timeout 10000\nBEGIN IMMEDIATE;\n.print held\n")
    shell.stdin.flush()
    if shell.stdout.readline().strip() != "held":
        raise RuntimeError("the shell did not take the write lock")
    writers = [threading.Thread(target=server.request, args=("POST", "/workspaces",
                                                             {"name": "late", "path": server.folders[0]}))
               for _ in range(2)]
    for w in writers:
        w.start()
    time.sleep(0.2)
    start = time.monotonic()
    status, body = server.request("GET", "/workspaces")
    took = (time.monotonic() - start) * 1000
    if status != 200 or len(json.loads(body)) < len(server.ids):
        raise RuntimeError("GET /workspaces beside the lock answers %d" % status)
    shell.stdin.write("COMMIT;\n.quit\n")
    shell.stdin.flush()
    shell.wait()
    for w in writers:
        w.join()
    return took


def versus(old_binary):
    """This build's server beside `old_binary`, pinned to the same two cores, the driver on
    others. Each run starts a server of each anew (a start decides what the run finds: which
    allocator arena each thread took, among others), the two taking turns: POST /threads, whose
    run must hold a checkpoint of the database, then GET /workspaces."""
    two = CORES[:2]
    load = CORES[4:8] or CORES[2:] or CORES
    os.sched_setaffinity(0, load)
    scripts = tempfile.mkdtemp(prefix="bench-vs-")
    binaries = {"new": SERVER, "old": old_binary}
    hz = os.sysconf("SC_CLK_TCK")
    memory = "/dev/shm" if os.path.isdir("/dev/shm") else None

    def new_home():
        return tempfile.mkdtemp(prefix="bench-home-", dir=memory)

    def measure(server, path, connections, script=None):
        before = cpu_ticks(server.proc.pid)
        figures = wrk_run(server.port, path, load, connections, 5, script)
        spent = cpu_ticks(server.proc.pid) - before
        if figures["failed"] or not figures["requests"]:
            raise RuntimeError("%s: %d of %d answers failed" % (path, figures["failed"], figures["requests"]))
        return figures["rps"], spent * 1e6 / hz / figures["requests"]

    runs = {side: {"post": [], "get": []} for side in binaries}
    for run in range(3):
        for side in (("old", "new") if run % 2 == 0 else ("new", "old")):
            server = checked_server(binaries[side], two, new_home())
            script = thread_script(scripts, server.port, server.ids)
            wrk_run(server.port, "/workspaces", load, 32, 1)
            size = database_size(server.home)
            runs[side]["post"].append(measure(server, "/threads", 8, script))
            if database_size(server.home) == size:
                raise RuntimeError("%s: the POST /threads run held no checkpoint" % binaries[side])
            runs[side]["get"].append(measure(server, "/workspaces", 32))
            server.stop()
            for folder in server.folders + [server.home]:
                shutil.rmtree(folder, ignore_errors=True)

    # Start to first answer with 400 workspaces, each a git repository, in a home of each.
    repos = [small_repo() for _ in range(400)]
    homes = {}
    for side, binary in binaries.items():
        server = Server(two, home=new_home(), binary=binary)
        for i, folder in enumerate(repos):
            server.add_workspace(folder, "s%d" % i)
        server.stop()
        homes[side] = server.home
    firsts = {side: [] for side in binaries}
    for run in range(3):
        for side in (("old", "new") if run % 2 == 0 else ("new", "old")):
            first, server = first_answer(homes[side], two, binaries[side])
            firsts[side].append(first)
            server.stop()

    # A read while another program holds the database's write lock and two writes wait for it.
    locked = {side: [] for side in binaries}
    for run in range(3):
        for side in (("old", "new") if run % 2 == 0 else ("new", "old")):
            server = checked_server(binaries[side], two, new_home())
            locked[side].append(read_beside_a_held_lock(server))
            server.stop()
            for folder in server.folders + [server.home]:
                shutil.rmtree(folder, ignore_errors=True)

    print("older: %s" % old_binary)
    print("%-46s %28s %28s %-10s %7s" % ("work, min / median / max", "this build", "older", "unit", "new/old"))
    for key, name in (("post", "POST /threads, 8 connections"), ("get", "GET /workspaces, 32 connections")):
        spread_row(name + ", 2 cores", [r[0] for r in runs["new"][key]], [r[0] for r in runs["old"][key]], "req/s")
        spread_row(name + ", CPU per request", [r[1] for r in runs["new"][key]], [r[1] for r in runs["old"][key]],
                   "us")
    spread_row("start to first answer, 400 git workspaces", firsts["new"], firsts["old"], "ms")
    spread_row("GET /workspaces beside an outside write lock", locked["new"], locked["old"], "ms")
    for folder in repos + list(homes.values()) + [scripts]:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    ensure_tools()
    if OLD_SERVER:
        versus(OLD_SERVER)
        return
    two, four = CORES[:2], CORES[:4]
    load = CORES[4:8] or CORES
    # The driver (this script and what it starts, wrk among them) runs on the cores that the
    # measured programs do not use.
    os.sched_setaffinity(0, load)
    print("%-58s %12s %12s %-8s %9s" % ("work", "project", "anchor", "unit", "ratio"))

    # Connections and reads: 20 workspaces.
    server = Server(two)
    folders = [tempfile.mkdtemp(prefix="bench-ws-") for _ in range(20)]
    for i, folder in enumerate(folders):
        server.add_workspace(folder, "w%d" % i)
    status, body = server.request("GET", "/workspaces")
    if status != 200:
        raise RuntimeError("GET /workspaces answered %d" % status)
    nginx = Nginx(two, 2, body)
    nginx.check("/workspaces", body)
    ours, theirs = interleaved(lambda: connection_cost(server.port, "/workspaces", 700),
                               lambda: connection_cost(nginx.port, "/workspaces", 700))
    row("new connection (connect, GET, close), median", ours, theirs, "ms")
    (ours, ours_p99), (theirs, theirs_p99) = interleaved(lambda: wrk(server.port, "/workspaces", load),
                                                         lambda: wrk(nginx.port, "/workspaces", load))
    row("GET /workspaces, 32 connections, 2 cores", ours, theirs, "req/s")
    row("GET /workspaces, 32 connections, 2 cores, p99", ours_p99, theirs_p99, "ms")
    server.stop()
    nginx.stop()
    server = Server(four, home=server.home)
    nginx = Nginx(four, 4, body)
    nginx.check("/workspaces", body)
    (ours4, ours4_p99), (theirs4, theirs4_p99) = interleaved(lambda: wrk(server.port, "/workspaces", load),
                                                             lambda: wrk(nginx.port, "/workspaces", load))
    row("GET /workspaces, 32 connections, 4 cores", ours4, theirs4, "req/s")
    row("GET /workspaces, 32 connections, 4 cores, p99", ours4_p99, theirs4_p99, "ms")
    row("GET /workspaces, project on 4 cores against itself on 2", ours4, ours, "req/s")
    server.stop()
    nginx.stop()
    if ONLY_READS:
        return

    # Idle cost and start-up with 100 workspaces, each a git repository.
    server = Server(four)
    repos = [small_repo() for _ in range(100)]
    for i, folder in enumerate(repos):
        server.add_workspace(folder, "i%d" % i)
    home = server.home
    wait_quiet(server.proc.pid)
    server.stop()
    firsts, empties = [], []
    for _ in range(3):
        first_empty, empty = first_answer(None, four)
        empty.stop()
        first, server = first_answer(home, four)
        empties.append(first_empty)
        firsts.append(first)
        if len(firsts) < 3:
            server.stop()
    first, first_empty = statistics.median(firsts), statistics.median(empties)
    # Idle means after the start-up work: the branch probes and first checks of the 100
    # repositories run in the background once the server answers.
    wait_quiet(server.proc.pid)
    hz = os.sysconf("SC_CLK_TCK")
    c0, w0 = cpu_ticks(server.proc.pid), wakeups(server.proc.pid)
    time.sleep(5)
    c1, w1 = cpu_ticks(server.proc.pid), wakeups(server.proc.pid)
    row("idle, 100 workspaces: CPU per second", (c1 - c0) * 1000 / hz / 5, 0, "ms")
    row("idle, 100 workspaces: wake-ups per second", (w1 - w0) / 5, 0, "/s")
    row("idle, 100 workspaces: threads", len(os.listdir("/proc/%d/task" % server.proc.pid)), 0, "")
    row("start to first answer, 100 git workspaces against none", first, first_empty, "ms")
    server.stop()
    for folder in repos:
        shutil.rmtree(folder, ignore_errors=True)

    # Untracked files.
    for count in (80_000, 240_000):
        folder = untracked_repo(count)
        server = Server(four)
        wid = server.add_workspace(folder, "u")
        wait_quiet(server.proc.pid)
        anchor = ["taskset", "-c", ",".join(map(str, four)), "git", "-C", folder, "status", "-uall",
                  "--porcelain=v2"]
        listed = subprocess.run(anchor, capture_output=True, check=True).stdout.count(b"\n")
        status, answer = server.request("GET", "/workspaces/%s/git/status" % wid)
        if listed != count or status != 200 or len(json.loads(answer)["files"]) != count:
            raise RuntimeError("git lists %d files, the server answers %d" % (listed, status))

        def git_status():
            t = time.monotonic()
            subprocess.run(anchor, stdout=subprocess.DEVNULL, check=True)
            return (time.monotonic() - t) * 1000

        def ours_status():
            t = time.monotonic()
            server.request("GET", "/workspaces/%s/git/status" % wid)
            return (time.monotonic() - t) * 1000

        if count == 80_000:
            ours_ms, git_ms = interleaved(ours_status, git_status)
            row("git status, 80,000 untracked files, 4 cores", ours_ms, git_ms, "ms")
        else:
            ours_status()
            time.sleep(1)
            row("resident memory after the 240,000-file status", rss_mib(server.proc.pid), 0, "MiB")
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
