"""The stop of a server that runs many shell panes, beside bare pseudo-terminals.

  python3 bench/pane_stop.py BUILD [PANES] [RUNS]

Each run starts build/corvelane-server (or $CORVELANE_SERVER) in test mode on a free port with a
fresh home, pinned to the server cores, creates PANES shell panes (default 1,000) through the API
from the driver cores, waits until every shell has printed its prompt, then sends SIGTERM and times
the stop until the program has exited. The anchor, in the same run and on the same cores: the same
number of the same login shells started on pseudo-terminals of their own (each leading its own
session), killed by their process groups and reaped. After each stop the script checks that no
process of the panes is left (every process whose environment names one of their pane ids).
Prints min/median/max over RUNS runs (default 3)."""
import json, os, select, signal, socket, statistics, subprocess, sys, tempfile, time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
PANES = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
BIN = os.environ.get("CORVELANE_SERVER", os.path.join(BUILD, "corvelane-server"))
SHELL = "/bin/bash"
CPUS = sorted(os.sched_getaffinity(0))
# The server and its anchor on the upper half of the CPUs, the driver on the lower half.
SERVER_CPUS = CPUS[len(CPUS) // 2:] or CPUS
DRIVER_CPUS = CPUS[:len(CPUS) // 2] or CPUS


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def request(port, method, path, body=None):
    s = socket.create_connection(("127.0.0.1", port))
    data = json.dumps(body).encode() if body is not None else b""
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
    if body is not None:
        head += f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
    s.sendall(head.encode() + b"\r\n" + data)
    out = b""
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        out += chunk
    s.close()
    status = int(out.split(b" ", 2)[1])
    payload = out.split(b"\r\n\r\n", 1)[1]
    return status, (json.loads(payload) if payload else None)


def marked(ids):
    """The processes whose environment names one of `ids` as their pane."""
    wanted = {b"CORVELANE_PANE_ID=" + i.encode() for i in ids}
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if any(e in wanted for e in env):
            found.append(int(name))
    return found


def server_stop():
    home = tempfile.mkdtemp(prefix="corvelane-bench-stop-")
    work = os.path.join(home, "work")
    os.makedirs(work)
    port = free_port()
    env = dict(os.environ, HOME=home, CORVELANE_FAKE_ENGINE="1", CORVELANE_TEST_PORT=str(port), SHELL=SHELL,
               CORVELANE_MAX_TERMINALS=str(PANES))
    cmd = ["taskset", "-c", ",".join(map(str, SERVER_CPUS)), BIN]
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            break
        except OSError:
            time.sleep(0.05)
    status, ws = request(port, "POST", "/workspaces", {"path": work, "name": "w"})
    assert status == 200, (status, ws)
    ids = []
    tab = None
    for i in range(PANES):
        body = {"workspaceId": ws["id"], "kind": "shell"}
        if tab and i % 100:
            body["tabId"] = tab
        status, made = request(port, "POST", "/panes", body)
        assert status == 200, (i, status, made)
        tab = made["tab"]["id"]
        ids.append(made["pane"]["id"])
    # Every shell has started (a pane is alive from its start on); give the prompts a moment.
    deadline = time.time() + 60
    while len(marked(ids)) < PANES and time.time() < deadline:
        time.sleep(0.2)
    time.sleep(1)
    start = time.monotonic()
    p.send_signal(signal.SIGTERM)
    code = p.wait()
    took = time.monotonic() - start
    left = marked(ids)
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    subprocess.run(["rm", "-rf", home])
    return took, code, len(left)


def anchor():
    """The same shells on bare pseudo-terminals, killed and reaped."""
    os.sched_setaffinity(0, SERVER_CPUS)
    # A fresh home, as the server's panes get: the driver's own login files (a version manager's hooks
    # that lock one folder, say) would make a thousand shells queue on each other and time them, not the stop.
    home = tempfile.mkdtemp(prefix="corvelane-bench-anchor-")
    children = []
    for _ in range(PANES):
        master, slave = os.openpty()
        child = subprocess.Popen([SHELL, "-l"], stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
                                 env=dict(os.environ, HOME=home, TERM="xterm-256color"), cwd=home)
        os.close(slave)
        children.append((child, master))
    # Each shell has printed its prompt (poll: the descriptors pass 1,024).
    waiting = select.poll()
    for _, master in children:
        waiting.register(master, select.POLLIN)
    ready, deadline = set(), time.time() + 60
    while len(ready) < len(children) and time.time() < deadline:
        ready.update(fd for fd, _ in waiting.poll(1000))
    time.sleep(1)
    start = time.monotonic()
    for child, _ in children:
        os.killpg(child.pid, signal.SIGKILL)
    for child, master in children:
        child.wait()
        os.close(master)
    took = time.monotonic() - start
    os.sched_setaffinity(0, CPUS)
    subprocess.run(["rm", "-rf", home])
    return took


def line(name, values):
    return f"{name}: min {min(values):.2f} s, median {statistics.median(values):.2f} s, max {max(values):.2f} s"


def main():
    os.sched_setaffinity(0, DRIVER_CPUS)
    stops, anchors = [], []
    for run in range(RUNS):
        took, code, left = server_stop()
        assert code == 0, f"the server exited with {code}"
        print(f"run {run + 1}: server stop {took:.2f} s (exit {code}, {left} pane processes left)", flush=True)
        stops.append(took)
        os.sched_setaffinity(0, DRIVER_CPUS)
        anchors.append(anchor())
        os.sched_setaffinity(0, DRIVER_CPUS)
        print(f"run {run + 1}: bare ptys {anchors[-1]:.2f} s", flush=True)
    print(f"{PANES} shell panes, server on CPUs {SERVER_CPUS}, driver on {DRIVER_CPUS}")
    print(line("server stop (SIGTERM to exit)", stops))
    print(line("anchor: bare ptys killed and reaped", anchors))


main()
