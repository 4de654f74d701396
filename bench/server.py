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
    def __init__(self, cores, home=None):
        self.port = free_port()
        self.home = home or tempfile.mkdtemp(prefix="bench-home-")
        env = dict(os.environ, HOME=self.home, CORVELANE_FAKE_ENGINE="1", CORVELANE_TEST_PORT=str(self.port),
                   XDG_DATA_HOME=os.path.join(self.home, "data"))
        self.started = time.monotonic()
        self.proc = subprocess.Popen(["taskset", "-c", ",".join(map(str, cores)), SERVER], env=env,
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


def wrk(port, path, cores, connections=32, seconds=3):
    out = subprocess.run(["taskset", "-c", ",".join(map(str, cores)), "wrk", "-t2", "-c%d" % connections,
                          "-d%ds" % seconds, "--latency", "-H", "Host: 127.0.0.1:%d" % port,
                          "http://127.0.0.1:%d%s" % (port, path)],
                         capture_output=True, text=True, timeout=seconds + 30).stdout
    rps = 0.0
    p99 = 0.0
    for line in out.splitlines():
        parts = line.split()
        if line.startswith("Requests/sec:"):
            rps = float(parts[1])
        if len(parts) == 2 and parts[0] == "99%":
            v = parts[1]
            p99 = float(v[:-2]) / 1000 if v.endswith("us") else float(v[:-2]) if v.endswith("ms") else float(v[:-1]) * 1000
    return rps, p99


def first_answer(home, cores):
    """A server started on `home` (a fresh one when None) and its time from start to first answer."""
    t0 = time.monotonic()
    server = Server(cores, home=home)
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


def main():
    ensure_tools()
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
