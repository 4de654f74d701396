"""Figures of the server under hostile clients: deadlines, the connection cap, malformed requests,
memory with clients that do not read a large image, the stop, and a file read beside slow work.

  python3 bench/hostile_clients.py {malformed|deadlines|cap|stop-body|image|slow|drip-body|flood-memory|frame-flood|many-objects|other-user} PORT HOME [FOLDER]

HOME and FOLDER are fresh temporary folders; the server binary is build/corvelane-server or
$CORVELANE_SERVER. "cap" runs the server with a descriptor limit of 1,024.
"drip-body": 20 clients each send a request body one byte every 5 s; how long the server holds
them (at most 90 s is waited), beside a plain request answered meanwhile.
"flood-memory": the server with a descriptor limit of 16,384 (cap 4,096) gets FLOODS floods
(default 10, $FLOODS) of 6,000 connections that each send half a head and then close; its resident
memory before the floods and SETTLE seconds (default 1, $SETTLE) after each; a loaded machine needs
5 for the server to have closed every connection.
"frame-flood": the keystroke echo of one shell pane, alone and while another viewer floods its own
pane with input frames of 250 KiB (FOLDER: the workspace).
"many-objects": bodies of 200,000 empty objects ({"path":[{},{},...]}) timed beside bodies of as
many numbers, three runs each; then eight bodies of 1,000,000 empty objects at once and the time
SIGTERM takes to end the server meanwhile; then the resident memory before and after 16 bodies of
1,000,000 empty arrays at once.
"other-user": needs root; a second local account (made with useradd, removed after) holds 5,200 idle
connections (the cap is 5,000) while the owner's GET /me is timed, beside the same GET without
them; then 500 of its connections each send a 3 MiB body, beside the server's resident memory.
Pin the server and the driver apart with taskset (e.g. CORVELANE_SERVER_CPUS=0-3 taskset -c 4-7 ...)."""
import socket, time, subprocess, os, sys, json, threading, signal
BIN=os.environ.get("CORVELANE_SERVER", os.path.join(os.path.dirname(__file__), "..", "build", "corvelane-server"))
def start(port, home, limit=None):
    env=dict(os.environ, HOME=home, CORVELANE_FAKE_ENGINE="1", CORVELANE_TEST_PORT=str(port))
    cmd=[BIN] if limit is None else ["prlimit", f"--nofile={limit}:{limit}", BIN]
    if os.environ.get("CORVELANE_SERVER_CPUS"): cmd=["taskset","-c",os.environ["CORVELANE_SERVER_CPUS"]]+cmd
    p=subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Ready once it answers HTTP: a listener that takes connections and never answers (one that a
    # killed server left behind on PORT) is not it.
    for _ in range(300):
        try:
            with socket.create_connection(("127.0.0.1",port), timeout=1) as s:
                s.sendall(f"GET /nothing HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
                if s.recv(64).startswith(b"HTTP/1."): break
        except OSError: pass
        time.sleep(0.05)
    return p
def conn(port):
    return socket.create_connection(("127.0.0.1",port))
def until_closed(s, limit=120):
    t=time.time(); s.settimeout(limit)
    try:
        while s.recv(65536): pass
    except Exception as e: return None
    return time.time()-t
def req(port, method, path, body=None):
    s=conn(port); h=f"Host: 127.0.0.1:{port}\r\nConnection: close\r\n"
    if body is not None: h+=f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    s.sendall(f"{method} {path} HTTP/1.1\r\n{h}\r\n".encode()+(body.encode() if body else b""))
    data=b""
    while True:
        d=s.recv(1<<20)
        if not d: break
        data+=d
    return data
def rss(pid):
    for l in open(f"/proc/{pid}/status"):
        if l.startswith("VmRSS"): return int(l.split()[1])//1024
def ws_open(port, path):
    """A WebSocket client connection to the server (no extensions)."""
    import base64
    s=conn(port); key=base64.b64encode(os.urandom(16)).decode()
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    head=b""
    while b"\r\n\r\n" not in head:
        d=s.recv(1)
        if not d: raise OSError("no upgrade")
        head+=d
    assert head.startswith(b"HTTP/1.1 101"), head[:60]
    return s
def ws_send(s, text):
    data=text.encode(); mask=os.urandom(4); n=len(data)
    head=bytes([0x81])+(bytes([0x80|n]) if n<126 else bytes([0x80|126])+n.to_bytes(2,"big") if n<65536 else bytes([0x80|127])+n.to_bytes(8,"big"))
    s.sendall(head+mask+bytes(b^mask[i%4] for i,b in enumerate(data)) if n<4096 else head+mask+(int.from_bytes(data,"big")^int.from_bytes((mask*(n//4+1))[:n],"big")).to_bytes(n,"big"))
def ws_recv(s):
    def exact(n):
        out=b""
        while len(out)<n:
            d=s.recv(n-len(out))
            if not d: raise OSError("closed")
            out+=d
        return out
    b0,b1=exact(2); n=b1&0x7f
    if n==126: n=int.from_bytes(exact(2),"big")
    elif n==127: n=int.from_bytes(exact(8),"big")
    return b0&0x0f, exact(n)
def ws_until(s, marker):
    seen=""
    while marker not in seen:
        op,data=ws_recv(s)
        if op==1:
            f=json.loads(data)
            if f.get("t")=="o": seen+=f["d"]
def frame_flood(port, home, folder):
    """The keystroke echo of `cat` in one shell pane, alone and while another viewer floods its own
    pane (raw mode, no echo, into `cat` that writes nowhere) with input frames of 250 KiB as fast as
    the server reads them; median and p99 of 300 keys, three runs."""
    p=start(port, home)
    os.makedirs(folder, exist_ok=True)
    w=json.loads(req(port,"POST","/workspaces",json.dumps({"path":folder,"name":"w"})).split(b"\r\n\r\n",1)[1])
    def pane():
        made=json.loads(req(port,"POST","/panes",json.dumps({"workspaceId":w["id"],"kind":"shell"})).split(b"\r\n\r\n",1)[1])
        return made["pane"]["id"]
    echo=ws_open(port, f"/panes/{pane()}/terminal"); ws_send(echo, json.dumps({"t":"i","d":"echo RE''ADY; exec cat\r"})); ws_until(echo, "READY\r\n")
    flood=ws_open(port, f"/panes/{pane()}/terminal"); ws_send(flood, json.dumps({"t":"i","d":"stty raw -echo; echo FL''OOD; exec cat > /dev/null\r"})); ws_until(flood, "FLOOD")
    frame=json.dumps({"t":"i","d":"\t"*(125*1024)})
    def keys():
        ms=[]
        for line in range(3):
            for i in range(100):
                t=time.perf_counter(); ws_send(echo, json.dumps({"t":"i","d":"x"})); ws_until(echo, "x"); ms.append((time.perf_counter()-t)*1000)
            ws_send(echo, json.dumps({"t":"i","d":"\r"})); ws_until(echo, "\n")
        ms.sort(); return ms[len(ms)//2], ms[int(len(ms)*0.99)]
    stop=threading.Event(); sent=[0]
    def drain():
        try:
            while True: ws_recv(flood)
        except OSError: pass
    threading.Thread(target=drain, daemon=True).start()
    def flooding():
        while not stop.is_set(): ws_send(flood, frame); sent[0]+=1
    idle=[]; busy=[]; rate=[]
    for run in range(3):
        idle.append(keys())
        stop.clear(); sent[0]=0; t=time.time(); f=threading.Thread(target=flooding); f.start()
        busy.append(keys()); stop.set(); f.join(); rate.append(sent[0]/(time.time()-t))
    med=lambda v: sorted(v)[len(v)//2]
    print(f"keystroke echo, ms (min/median/max of 3 runs): idle median {spread([a for a,_ in idle])} (p99 {spread([b for _,b in idle])}); "
          f"while another viewer floods its pane with 250 KiB frames ({spread(rate)} frames/s) median {spread([a for a,_ in busy])} (p99 {spread([b for _,b in busy])}); "
          f"flooded/idle medians {med([a for a,_ in busy])/med([a for a,_ in idle]):.2f}x (goal: at most 2x)")
    p.terminate(); p.wait()
def status_and_error(raw):
    head,_,body=raw.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), body.decode()[:80]
def spread(xs):
    xs=sorted(xs); return f"{xs[0]:.3f}/{xs[len(xs)//2]:.3f}/{xs[-1]:.3f}"
def array_body(element, count):
    return '{"path":['+",".join([element]*count)+']}'
def many_objects(port, home):
    p=start(port, home)
    numbers, objects = array_body("0", 200_000), array_body("{}", 200_000)
    for body in (numbers, objects):
        line=status_and_error(req(port,"POST","/workspaces",body))
        assert line==("HTTP/1.1 400 Bad Request",'{"error":"Invalid name"}'), line
    def timed(body):
        t=time.time(); req(port,"POST","/workspaces",body); return time.time()-t
    a=[timed(numbers) for _ in range(3)]; b=[timed(objects) for _ in range(3)]
    print(f"200,000 numbers ({len(numbers)} bytes) min/median/max {spread(a)} s; 200,000 empty objects ({len(objects)} bytes) {spread(b)} s; ratio of medians {sorted(b)[1]/sorted(a)[1]:.1f}x")
    big=array_body("{}", 1_000_000)
    ts=[threading.Thread(target=req,args=(port,"POST","/workspaces",big)) for _ in range(8)]
    [t.start() for t in ts]; time.sleep(0.5)
    t=time.time(); p.send_signal(signal.SIGTERM)
    try: code=p.wait(timeout=60)
    except subprocess.TimeoutExpired: code=None; p.kill(); p.wait()
    print(f"SIGTERM while 8 bodies of 1,000,000 empty objects ({len(big)} bytes) are read: exit {code} after {time.time()-t:.2f} s")
    [t.join() for t in ts]
    p=start(port, home)
    arrays=array_body("[]", 1_000_000)
    assert status_and_error(req(port,"POST","/workspaces",array_body("[]", 1000)))[0]=="HTTP/1.1 400 Bad Request"
    time.sleep(1); before=rss(p.pid)
    ts=[threading.Thread(target=req,args=(port,"POST","/workspaces",arrays)) for _ in range(16)]
    [t.start() for t in ts]; [t.join() for t in ts]
    after=[rss(p.pid)]
    for _ in range(3): time.sleep(1); after.append(rss(p.pid))
    print(f"rss before 16 bodies of 1,000,000 empty arrays {before} MB; once answered, each second: {after}")
    p.terminate(); p.wait()
OTHER_CLIENT=r"""
import socket, sys, time, resource
port, n, body = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],)*2)
socks=[]
for i in range(n):
    try: socks.append(socket.create_connection(("127.0.0.1",port)))
    except OSError: break
payload=(b"POST /workspaces HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\nContent-Length: 3145728\r\n\r\n" % port + b" "*3145728) if body else b""
sent=0
for s in socks:
    if payload:
        s.setblocking(False)
        try: sent+=s.send(payload)
        except OSError: pass
print(len(socks), sent, flush=True)
sys.stdin.readline()
"""
def other_user(port, home):
    import resource
    assert os.geteuid()==0, "other-user needs root (useradd, runuser)"
    resource.setrlimit(resource.RLIMIT_NOFILE, (20000, max(20000, resource.getrlimit(resource.RLIMIT_NOFILE)[1])))
    name=f"cvlbench{os.getpid()}"
    subprocess.run(["useradd","-M","-N","-s","/usr/sbin/nologin",name], check=True)
    try:
        p=start(port, home, 20000)
        r=req(port,"GET","/me"); assert r.startswith(b"HTTP/1.1 200"), r[:60]
        def timed():
            t=time.time(); r=req(port,"GET","/me"); return time.time()-t, r.split(b"\r\n")[0].decode()
        for _ in range(20): timed()
        anchor=[timed()[0] for _ in range(3)]
        def hold(n, body):
            c=subprocess.Popen(["prlimit","--nofile=20000:20000","--","runuser","-u",name,"--","/usr/bin/python3","-c",OTHER_CLIENT,str(port),str(n),str(body)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            return c, c.stdout.readline().split()
        c, got=hold(5200, 0); time.sleep(1)
        held=[timed() for _ in range(3)]
        print(f"GET /me alone min/median/max {spread([a*1000 for a in anchor])} ms; while the other account holds {got[0]} connections {spread([h[0]*1000 for h in held])} ms, answered {sorted(set(h[1] for h in held))}")
        c.stdin.write("\n"); c.stdin.flush(); c.wait()
        time.sleep(1); before=rss(p.pid)
        c, got=hold(500, 1); time.sleep(3)
        during=rss(p.pid); line=timed()
        print(f"rss {before} MB; while {got[0]} connections of the other account each tried to send a 3 MiB body ({int(got[1])>>20} MiB taken by its kernel): {during} MB; the owner's GET /me meanwhile {line[1]} in {line[0]*1000:.1f} ms")
        c.stdin.write("\n"); c.stdin.flush(); c.wait()
        p.terminate(); p.wait()
    finally:
        subprocess.run(["userdel",name])
what=sys.argv[1]
port=int(sys.argv[2]); home=sys.argv[3]
if what=="many-objects": many_objects(port, home)
if what=="other-user": other_user(port, home)
if what=="deadlines":
    p=start(port, home)
    H=f"Host: 127.0.0.1:{port}\r\n"
    res={}
    def one(name, data):
        s=conn(port); s.sendall(data.encode()); res[name]=until_closed(s)
    ts=[threading.Thread(target=one,args=a) for a in [("slow head","GET /me HTTP/1.1\r\nHo"),("stalled body",f"POST /workspaces HTTP/1.1\r\n{H}Content-Length: 100\r\n\r\nx"),("idle keep-alive",f"GET /me HTTP/1.1\r\n{H}\r\n")]]
    [t.start() for t in ts]; [t.join() for t in ts]
    print({k: round(v,1) for k,v in res.items()}); p.terminate(); p.wait()
elif what=="cap":
    p=start(port, home, 1024)
    socks=[]
    for i in range(300):
        try: s=conn(port); socks.append(s)
        except OSError as e: print("connect failed", i, e); break
    time.sleep(0.5)
    r=req(port,"GET","/me"); print("new:", r.split(b"\r\n")[0], r.split(b"\r\n\r\n",1)[1][:60])
    s=socks[0]; s.sendall(f"GET /me HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()); s.settimeout(5)
    print("old:", s.recv(200).split(b"\r\n")[0])
    fr=req(port,"GET","/workspaces"); print("after old closed? new:", fr.split(b"\r\n")[0])
    for s in socks: s.close()
    time.sleep(0.3); print("after closing:", req(port,"GET","/me").split(b"\r\n")[0])
    p.terminate(); p.wait()
elif what=="image":
    p=start(port, home)
    ws=sys.argv[4]
    os.makedirs(ws, exist_ok=True); open(ws+"/big.png","wb").write(os.urandom(20*1024*1024))
    r=json.loads(req(port,"POST","/workspaces",json.dumps({"path":ws,"name":"w"})).split(b"\r\n\r\n",1)[1])
    print("rss before", rss(p.pid), "MB")
    socks=[]
    for i in range(100):
        s=conn(port); s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(f"GET /workspaces/{r['id']}/file/image?path=big.png HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()); socks.append(s)
    for s in socks: s.recv(16)
    time.sleep(2); print("rss with 100 non-reading clients", rss(p.pid), "MB")
    t=time.time(); p.send_signal(signal.SIGTERM); code=p.wait(); print("SIGTERM with 100 non-reading clients: exit", code, "after", round(time.time()-t,2), "s")
elif what=="stop-body":
    p=start(port, home)
    s=conn(port); s.sendall(f"POST /workspaces HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{{".encode())
    time.sleep(0.5)
    got=[b""]
    def read_answer():
        while (d:=s.recv(65536)): got[0]+=d
    reader=threading.Thread(target=read_answer); reader.start()
    t=time.time(); p.send_signal(signal.SIGTERM); code=p.wait(); print("SIGTERM with a stalled body: exit", code, "after", round(time.time()-t,2), "s")
    reader.join(); head,_,body=got[0].partition(b"\r\n\r\n"); print("the stalled request's answer:", head.split(b"\r\n")[0].decode() or "none", body.decode())
elif what=="malformed":
    p=start(port, home)
    H=f"Host: 127.0.0.1:{port}\r\n"
    cases=[("70 KB header","GET /me HTTP/1.1\r\n"+H+"X-Big: "+"a"*70*1024+"\r\n\r\n"),("100 KB target","GET /"+"a"*100*1024+" HTTP/1.1\r\n"+H+"\r\n"),
      ("CL+TE","POST /workspaces HTTP/1.1\r\n"+H+"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),("two CL","POST /workspaces HTTP/1.1\r\n"+H+"Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc"),
      ("negative CL","POST /workspaces HTTP/1.1\r\n"+H+"Content-Length: -1\r\n\r\n"),("bare LF","GET /me HTTP/1.1\nHost: 127.0.0.1\n\n"),("NUL","GET /m\0e HTTP/1.1\r\n"+H+"\r\n"),
      ("HTTP/0.9","GET /me\r\n\r\n"),("space before colon","GET /me HTTP/1.1\r\n"+H+"X-A : 1\r\n\r\n"),("HEAD /me","HEAD /me HTTP/1.1\r\n"+H+"Connection: close\r\n\r\n")]
    for name,data in cases:
        s=conn(port); s.sendall(data.encode()); out=b""
        s.settimeout(5)
        try:
            while True:
                d=s.recv(65536)
                if not d: break
                out+=d
        except Exception: pass
        head,_,body=out.partition(b"\r\n\r\n")
        line=head.split(b'\r\n')[0].decode(); print(name+': '+line+' '+repr(body.decode()[:60]))
    p.terminate(); p.wait()
elif what=="slow":
    ws=sys.argv[4]
    os.makedirs(ws+"/f", exist_ok=True)
    subprocess.run(["git","init","-q",ws]); open(ws+"/.gitignore","w").write("*7.txt\n")
    for i in range(2000): open(f"{ws}/f/{i}.txt","w").write("x\n")
    open(ws+"/note.txt","w").write("note\n")
    p=start(port, home)
    w=json.loads(req(port,"POST","/workspaces",json.dumps({"path":ws,"name":"w"})).split(b"\r\n\r\n",1)[1])
    t=time.time(); req(port,"GET",f"/workspaces/{w['id']}/dir?path=f"); print("listing of 2,000 files:", round(time.time()-t,3), "s")
    silent=socket.socket(); silent.bind(("127.0.0.1",0)); silent.listen(64); sp=silent.getsockname()[1]
    ts=[]
    for i in range(16):
        ts.append(threading.Thread(target=req,args=(port,"POST","/browser/check",json.dumps({"url":f"http://127.0.0.1:{sp}/"}))))
        ts.append(threading.Thread(target=req,args=(port,"GET",f"/workspaces/{w['id']}/dir?path=f")))
    [t.start() for t in ts]; time.sleep(0.3)
    t=time.time(); r=req(port,"GET",f"/workspaces/{w['id']}/file?path=note.txt")
    print("file read beside 16 listings and 16 page checks of a silent page:", r.split(b"\r\n")[0].decode(), round(time.time()-t,3), "s")
    silent.close(); [t.join() for t in ts]
    p.terminate(); p.wait()
elif what=="drip-body":
    p=start(port, home)
    H=f"Host: 127.0.0.1:{port}\r\n"
    held=[]
    def drip():
        s=conn(port); s.sendall(f"POST /workspaces HTTP/1.1\r\n{H}Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n".encode())
        t=time.time(); s.settimeout(5)
        while time.time()-t<90:
            try:
                if not s.recv(4096): break
            except socket.timeout: pass
            except OSError: break
            try: s.sendall(b"x")
            except OSError: break
        held.append(time.time()-t); s.close()
    ts=[threading.Thread(target=drip) for _ in range(20)]
    [t.start() for t in ts]; time.sleep(1)
    t=time.time(); r=req(port,"GET","/me"); anchor=time.time()-t
    assert r.startswith(b"HTTP/1.1 200"), r[:60]
    [t.join() for t in ts]; held.sort()
    print(f"plain GET /me meanwhile: {anchor*1000:.1f} ms; 20 bodies dripping a byte every 5 s held min/median/max {held[0]:.1f}/{held[len(held)//2]:.1f}/{held[-1]:.1f} s (90 = never cut)")
    p.terminate(); p.wait()
elif what=="flood-memory":
    import resource
    resource.setrlimit(resource.RLIMIT_NOFILE, (8192, max(8192, resource.getrlimit(resource.RLIMIT_NOFILE)[1])))
    p=start(port, home, 16384)
    r=req(port,"GET","/me"); assert r.startswith(b"HTTP/1.1 200"), r[:60]
    time.sleep(1); base=rss(p.pid); after=[]
    for f in range(int(os.environ.get("FLOODS","10"))):
        socks=[]
        for i in range(6000):
            try:
                s=socket.socket(); s.setblocking(False)
                try: s.connect(("127.0.0.1",port))
                except BlockingIOError: pass
                socks.append(s)
            except OSError: break
        time.sleep(0.5)
        for s in socks:
            try: s.send(f"GET /me HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode())
            except OSError: pass
        time.sleep(0.5)
        for s in socks: s.close()
        time.sleep(float(os.environ.get("SETTLE","1"))); after.append(rss(p.pid))
    r=req(port,"GET","/me"); assert r.startswith(b"HTTP/1.1 200"), r[:60]
    print(f"rss before {base} MB; after each flood of 6,000: {after}; creep {after[-1]-base} MB")
    p.terminate(); p.wait()
elif what=="frame-flood":
    frame_flood(port, home, sys.argv[4])
