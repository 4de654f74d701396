"""A large store, as a year of use leaves it, made by copying rows into the database of a stopped
server: the one place that makes one, for the server's benchmarks and the page's.

    python3 bench/year_store.py --db /tmp/y/corvelane.db --folders /tmp/y/work \\
        --workspaces 500 --threads 20000 [--messages 2] [--working 0] [--seed 1] \\
        [--server build/corvelane-server] [--plain]

What it stores (every record in the form the server itself writes: compact JSON, members in key
order, times as RFC 3339 UTC with milliseconds):
- `workspaces` workspaces, each a real folder under `folders` (a git repository with one commit,
  copied from one made once, unless `plain`), with one tab ("New tab", no layout) each and no pane;
- `threads` threads, 40 % of them in the first (oldest) workspace, which the page opens first
  when no pane names another, the rest spread over the others at random; created over the year
  before now, oldest first, so list order (newest first) and creation order agree; most "done",
  some "idle" and "error", and `working` of the newest of them left "working" as a crash leaves
  them; four in five with a resume id of their engine;
- `messages` messages per thread: a user message, then an assistant reply, in turn.

The database must be one that no server has open. When it does not exist yet, `server` (the
headless program) makes it: started on a free port with the database at `db`, then stopped, so the
schema is the server's own. The rows go in with one transaction, and the write-ahead log is
emptied into the file before the connection closes: a start finds no log beside the database.

Scripts import `seed` (the same arguments, as keywords); it answers a `Seeded` with the ids of what
it stored. Nothing is random but what `seed` draws: the same arguments give the same records,
ids and times aside."""

import argparse
import json
import os
import random
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import uuid
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_SERVER = os.path.join(ROOT, "build", "corvelane-server")
# The share of the threads in the first workspace.
BIG_SHARE = 0.4
# The engines that run thread turns, with their models and efforts; seven threads in ten are claude's.
ENGINES = [("claude", ["sonnet", "opus", "haiku"], ["low", "medium", "high", "xhigh", "max"]),
           ("codex", ["gpt-5.4"], ["low", "medium", "high", "xhigh"])]
WORDS = ["parser", "sidebar", "login", "cache", "build", "flaky test", "migration", "search", "upload",
         "theme", "docs", "release", "timeouts", "memory leak", "CLI flags", "websocket", "retry"]
VERBS = ["Fix", "Add", "Refactor", "Speed up", "Explain", "Review", "Remove", "Port", "Document"]


@dataclass
class Seeded:
    db: str
    folders: str
    workspaces: list = field(default_factory=list)  # ids, oldest first
    threads: list = field(default_factory=list)     # ids, oldest first
    by_workspace: dict = field(default_factory=dict)  # workspace id -> its thread ids, oldest first
    working: list = field(default_factory=list)     # ids of the threads left "working"

    @property
    def big(self):
        """The workspace that holds 40 % of the threads: the first, the oldest."""
        return self.workspaces[0]


def compact(record):
    """A record as the server stores it: compact JSON with its members in key order."""
    return json.dumps(record, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def stamp(at):
    return at.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (at.microsecond // 1000)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_database(db, server):
    """A new database at `db`, made by a start and a stop of `server`."""
    os.makedirs(os.path.dirname(os.path.abspath(db)), exist_ok=True)
    home = tempfile.mkdtemp(prefix="year-store-home-")
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "CORVELANE_"))}
    env.update(HOME=home, CORVELANE_DB=db, CORVELANE_FAKE_ENGINE="1", CORVELANE_TEST_PORT=str(port))
    proc = subprocess.Popen([server], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        end = time.monotonic() + 60
        while True:
            if proc.poll() is not None:
                raise RuntimeError("%s ended at its start: %s" % (server, proc.stderr.read().decode()))
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                    break
            except OSError:
                if time.monotonic() > end:
                    raise RuntimeError("%s did not listen on %d" % (server, port))
                time.sleep(0.02)
    finally:
        proc.terminate()
        proc.wait(timeout=60)
        shutil.rmtree(home, ignore_errors=True)
    if not os.path.exists(db):
        raise RuntimeError("%s made no database at %s" % (server, db))


def template_repo(folder):
    """A git repository with one commit, to be copied into every workspace."""
    env = dict(os.environ, GIT_AUTHOR_NAME="Year", GIT_AUTHOR_EMAIL="year@localhost", GIT_COMMITTER_NAME="Year",
               GIT_COMMITTER_EMAIL="year@localhost")
    os.makedirs(folder)
    with open(os.path.join(folder, "README.md"), "w") as f:
        f.write("# project\n")
    subprocess.run("git init -q -b main && git add -A && git commit -qm first", shell=True, cwd=folder, env=env,
                   check=True)


def spread(threads, workspaces, rng):
    """The workspace index of each thread: 40 % in the first, the rest at random among the others."""
    if workspaces == 1:
        return [0] * threads
    big = round(threads * BIG_SHARE)
    owners = [0] * big + [rng.randrange(1, workspaces) for _ in range(threads - big)]
    rng.shuffle(owners)
    return owners


def seed(db, folders, workspaces=500, threads=20000, messages=2, working=0, seed=1, server=DEFAULT_SERVER,
         plain=False):
    """Fills the database of a stopped server at `db` (made by `server` when missing) and makes the
    workspaces' folders under `folders`. See the module's text."""
    if workspaces < 1:
        raise ValueError("at least one workspace")
    rng = random.Random(seed)
    db = os.path.abspath(db)
    folders = os.path.abspath(folders)
    if not os.path.exists(db):
        make_database(db, server)
    for side in ("-wal", ".held", ".held-wal"):
        if os.path.exists(db + side):
            raise RuntimeError("%s%s exists: a server has the database open, or did not stop cleanly" % (db, side))
    os.makedirs(folders, exist_ok=True)
    template = None
    if not plain:
        template = tempfile.mkdtemp(prefix="year-store-repo-")
        shutil.rmtree(template)
        template_repo(template)

    out = Seeded(db=db, folders=folders)
    now = datetime.now(timezone.utc)
    start = now - timedelta(days=365)
    ws_rows, tab_rows = [], []
    for i in range(workspaces):
        folder = os.path.join(folders, "project-%04d" % i)
        if template:
            shutil.copytree(template, folder)
        else:
            os.makedirs(folder, exist_ok=True)
        wid = str(uuid.uuid4())
        at = stamp(start + timedelta(seconds=i))
        record = {"createdAt": at, "id": wid, "name": "project-%04d" % i, "path": os.path.realpath(folder),
                  "pinned": False}
        if template:
            record["branch"] = "main"
        ws_rows.append((wid, None, compact(record)))
        tid = str(uuid.uuid4())
        tab_rows.append((tid, wid, compact({"createdAt": at, "id": tid, "layout": None, "position": 0,
                                            "title": "New tab", "workspaceId": wid})))
        out.workspaces.append(wid)
        out.by_workspace[wid] = []
    if template:
        shutil.rmtree(template, ignore_errors=True)

    owners = spread(threads, workspaces, rng)
    span = (now - start).total_seconds() - workspaces - 60
    times = sorted(rng.uniform(workspaces, workspaces + span) for _ in range(threads))
    thread_rows, resume_rows, message_rows = [], [], []
    for i in range(threads):
        wid = out.workspaces[owners[i]]
        tid = str(uuid.uuid4())
        created = start + timedelta(seconds=times[i])
        updated = created + timedelta(seconds=rng.uniform(5, 1800))
        engine, models, efforts = ENGINES[1 if rng.random() < 0.3 else 0]
        status = "working" if i >= threads - working else rng.choices(["done", "idle", "error"], [85, 10, 5])[0]
        record = {"createdAt": stamp(created), "effort": rng.choice(efforts), "engine": engine, "id": tid,
                  "mode": "plan" if rng.random() < 0.15 else "build", "model": rng.choice(models),
                  "status": status, "title": "%s %s #%d" % (rng.choice(VERBS), rng.choice(WORDS), i),
                  "updatedAt": stamp(min(updated, now)), "workspaceId": wid}
        thread_rows.append((tid, wid, compact(record)))
        if rng.random() < 0.8:
            resume_rows.append((tid, engine, str(uuid.uuid4())))
        for m in range(messages):
            mid = str(uuid.uuid4())
            at = stamp(created + timedelta(seconds=m))
            if m % 2 == 0:
                msg = {"attachments": [], "createdAt": at, "id": mid,
                       "parts": [{"text": "Please look at the %s and tell me what to change." % rng.choice(WORDS),
                                  "type": "text"}],
                       "role": "user", "threadId": tid}
            else:
                msg = {"createdAt": at, "id": mid,
                       "parts": [{"text": "Done: I changed the %s and ran the tests; they pass." % rng.choice(WORDS),
                                  "type": "text"}],
                       "role": "assistant", "threadId": tid}
            message_rows.append((mid, tid, compact(msg)))
        out.threads.append(tid)
        out.by_workspace[wid].append(tid)
        if status == "working":
            out.working.append(tid)

    conn = sqlite3.connect(db, isolation_level=None)
    try:
        conn.execute("PRAGMA foreign_keys=ON")
        conn.execute("BEGIN IMMEDIATE")
        conn.executemany("INSERT INTO workspaces (id,parent,data) VALUES (?,?,?)", ws_rows)
        conn.executemany("INSERT INTO tabs (id,parent,data) VALUES (?,?,?)", tab_rows)
        conn.executemany("INSERT INTO threads (id,parent,data) VALUES (?,?,?)", thread_rows)
        conn.executemany("INSERT INTO resumes (owner,engine,resume_id) VALUES (?,?,?)", resume_rows)
        conn.executemany("INSERT INTO messages (id,parent,data) VALUES (?,?,?)", message_rows)
        conn.execute("COMMIT")
        conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    finally:
        conn.close()
    if os.path.exists(db + "-wal") and os.path.getsize(db + "-wal") > 0:
        raise RuntimeError("the write-ahead log of %s was not emptied" % db)
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description="Copies a year of records into the database of a stopped server.")
    p.add_argument("--db", required=True, help="the database file (made by --server when missing)")
    p.add_argument("--folders", required=True, help="where the workspaces' folders go")
    p.add_argument("--workspaces", type=int, default=500)
    p.add_argument("--threads", type=int, default=20000)
    p.add_argument("--messages", type=int, default=2, help="per thread")
    p.add_argument("--working", type=int, default=0, help="the newest threads left \"working\"")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--server", default=DEFAULT_SERVER, help="the headless program that makes a new database")
    p.add_argument("--plain", action="store_true", help="plain folders instead of git repositories")
    a = p.parse_args(argv)
    t = time.monotonic()
    out = seed(a.db, a.folders, a.workspaces, a.threads, a.messages, a.working, a.seed, a.server, a.plain)
    print("%s: %d workspaces, %d threads (%d in the first), %d messages each; %.1f s"
          % (out.db, len(out.workspaces), len(out.threads), len(out.by_workspace[out.big]), a.messages,
             time.monotonic() - t), file=sys.stderr)
    print(json.dumps({"db": out.db, "folders": out.folders, "big": out.big, "workspaces": len(out.workspaces),
                      "threads": len(out.threads), "working": out.working}))


if __name__ == "__main__":
    main()
