"""How long an answered record is reachable by no name that the next start opens, after the database
was removed under a running server: figures only, nothing passes or fails.

For each build and each database size (about 233 KB and 20 MB), the server runs on a database of its
own (a data folder under /tmp, on the disk), a workspace is added, and then, ten times, the database
file is removed while the server is idle. The window is the time from the removal until a name that
a start opens leads to the database again: the path itself, or the store's own `corvelane.db.held`
(a build without it has only the path); beside it, the time until the path itself is back. A kill
within the window loses every record. Each figure is the min / median / max of the ten.

    python3 bench/store_window.py build [OLD-BINARY]

With OLD-BINARY, that build is measured beside this one, the two pinned to the same cores."""

import http.client
import json
import os
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
BUILDS = [("this build", os.path.join(BUILD, "corvelane-server"))]
if len(sys.argv) > 2:
    BUILDS.append(("old build", sys.argv[2]))
CORES = sorted(os.sched_getaffinity(0))
SERVER_CORES = ",".join(str(c) for c in CORES[:2])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request(method, path, json.dumps(body) if body is not None else None, {"Content-Type": "application/json"})
    res = conn.getresponse()
    data = res.read()
    conn.close()
    return res.status, data


def wait_answer(port):
    for _ in range(600):
        try:
            if request(port, "GET", "/workspaces")[0] == 200:
                return
        except OSError:
            pass
        time.sleep(0.05)
    raise RuntimeError("the server did not answer")


def reachable(db):
    return os.path.exists(db) or os.path.exists(db + ".held")


def measure(binary, filler_mb):
    home = tempfile.mkdtemp(prefix="store-window-")
    data = os.path.join(home, "data")
    os.makedirs(data)
    db = os.path.join(data, "corvelane.db")
    raw = sqlite3.connect(db)
    raw.execute("PRAGMA journal_mode=WAL")
    raw.execute("CREATE TABLE filler(b)")
    raw.execute("INSERT INTO filler SELECT randomblob(?) FROM (SELECT 1)", (int(filler_mb * 1_000_000),))
    raw.commit()
    raw.close()
    port = free_port()
    env = dict(os.environ, HOME=home, CORVELANE_FAKE_ENGINE="1", CORVELANE_TEST_PORT=str(port), CORVELANE_DB=db)
    server = subprocess.Popen(["taskset", "-c", SERVER_CORES, binary], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    windows, back = [], []
    try:
        wait_answer(port)
        project = os.path.join(home, "project")
        os.makedirs(project)
        status, body = request(port, "POST", "/workspaces", {"path": project, "name": "p"})
        assert status == 200, body
        size = os.path.getsize(db)
        for _ in range(10):
            time.sleep(1.5)  # idle: the log checkpointed
            os.remove(db)
            start = time.perf_counter()
            while not reachable(db):
                if time.perf_counter() - start > 30:
                    raise RuntimeError("the database never came back")
            windows.append((time.perf_counter() - start) * 1000)
            while not os.path.exists(db):
                if time.perf_counter() - start > 30:
                    raise RuntimeError("the database never came back to its path")
            back.append((time.perf_counter() - start) * 1000)
    finally:
        server.terminate()
        server.wait(30)
        subprocess.run(["rm", "-rf", home])
    return size, windows, back


def main():
    print(f"{'build':<12} {'database':>10}  no name a start opens, ms          back at the path, ms   (min / median / max of 10)")
    for filler in (0.2, 20):
        for name, binary in BUILDS:
            size, w, b = measure(binary, filler)
            print(f"{name:<12} {size / 1e6:>8.2f} MB  {min(w):.3f} / {statistics.median(w):.3f} / {max(w):.3f}"
                  f"      {min(b):.3f} / {statistics.median(b):.3f} / {max(b):.3f}")


if __name__ == "__main__":
    main()
