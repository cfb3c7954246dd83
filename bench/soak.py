#!/usr/bin/env python3
"""Soak run of `vorby serve`: a steady mixed load for a while, to show that memory, threads and
open descriptors stay flat and that nothing fails.

For the run's length the server has 50 SSE followers (/sse/jsonl, each moving to another
transcript now and then), 200 requests a second spread over the routes, transcripts appended to
(and one rotated every 2 s: removed, and a new session started in its folder), and tmux
sessions created and killed on a tmux server of the run's own. HOME is a temporary directory.

Prints resident memory, threads and open descriptors at the start (after a warm-up), every
minute, at the end under load, and after the load stops; the answers per route and status (a
status not expected for the route is an error, and so is a failed connection); p50/p99 latency
per route; and the followers' events. Exits 1 when there was an error.

Usage: soak.py [--binary build/vorby] [--minutes 10 | --seconds N] [--followers 50] [--rate 200]
"""
import argparse
import atexit
import collections
import http.client
import json
import os
import queue
import random
import select
import signal
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from urllib.parse import quote

ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
ap.add_argument("--binary", default="build/vorby")
ap.add_argument("--minutes", type=float, default=10)
ap.add_argument("--seconds", type=float, help="run length in seconds (overrides --minutes)")
ap.add_argument("--followers", type=int, default=50)
ap.add_argument("--rate", type=float, default=200, help="requests a second")
ap.add_argument("--workers", type=int, default=24, help="client threads sending the requests")
args = ap.parse_args()
duration = args.seconds if args.seconds is not None else args.minutes * 60
warmup = min(30.0, duration / 5)

PROJECTS, SESSIONS_PER_PROJECT, MAX_PANES = 8, 4, 8
rng = random.Random(7)
stop = threading.Event()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


home = tempfile.mkdtemp(prefix="vorby-soak-")
projects = os.path.join(home, "projects")
tmux_tmp = os.path.join(home, "tmux")
os.makedirs(tmux_tmp)
env = dict(os.environ, HOME=home, VORBY_CLAUDE_DIR=projects, TMUX_TMPDIR=tmux_tmp)
for k in ("TMUX", "TMUX_PANE"):
    env.pop(k, None)


def now_ts():
    return time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime())


class Transcripts:
    """The transcripts on disk: appended to, and rotated."""

    def __init__(self):
        self.mu = threading.Lock()
        self.live = []  # (project dir, sid)
        for p in range(PROJECTS):
            d = os.path.join(projects, f"-home-soak-app{p}")
            os.makedirs(d)
            for _ in range(SESSIONS_PER_PROJECT):
                self.start(d)
        self.appended = 0
        self.rotated = 0

    def path(self, d, sid):
        return os.path.join(d, sid + ".jsonl")

    def line(self, sid, cwd, role, text):
        msg = {"role": role, "content": text if role == "user" else [{"type": "text", "text": text}]}
        if role == "assistant":
            msg["model"] = "claude-sonnet-4-5"
            msg["usage"] = {"input_tokens": 1200, "output_tokens": 80}
        return json.dumps({"type": role, "sessionId": sid, "cwd": cwd, "uuid": str(uuid.uuid4()),
                           "timestamp": now_ts(), "message": msg}) + "\n"

    def start(self, d):
        sid = str(uuid.uuid4())
        cwd = "/home/soak/" + os.path.basename(d).rsplit("-", 1)[-1]
        with open(self.path(d, sid), "w") as f:
            for i in range(20):
                f.write(self.line(sid, cwd, "user" if i % 2 == 0 else "assistant",
                                  f"line {i} " + "lorem ipsum " * rng.randint(1, 40)))
        with self.mu:
            self.live.append((d, sid))

    def pick(self):
        with self.mu:
            return rng.choice(self.live)

    def append(self):
        d, sid = self.pick()
        cwd = "/home/soak/" + os.path.basename(d).rsplit("-", 1)[-1]
        with open(self.path(d, sid), "a") as f:
            f.write(self.line(sid, cwd, rng.choice(["user", "assistant"]),
                              "more " + "text " * rng.randint(1, 60)))
        self.appended += 1

    def rotate(self):
        with self.mu:
            d, sid = self.live.pop(rng.randrange(len(self.live)))
        os.remove(self.path(d, sid))
        self.start(d)
        self.rotated += 1


class Panes:
    """tmux sessions on the run's own tmux server, created and killed."""

    def __init__(self):
        self.mu = threading.Lock()
        self.alive, self.gone = [], collections.deque(maxlen=16)
        self.n = self.created = self.killed = 0
        for _ in range(MAX_PANES // 2):
            self.create()

    def tmux(self, *a):
        subprocess.run(["tmux", *a], env=env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def create(self):
        name = f"soak{self.n}"
        self.n += 1
        self.tmux("new-session", "-d", "-s", name, "-x", "120", "-y", "40",
                  "sh -c 'while :; do date; sleep 1; done'")
        with self.mu:
            self.alive.append(name)
        self.created += 1

    def kill(self):
        with self.mu:
            name = self.alive.pop(0)
            self.gone.append(name)
        self.tmux("kill-session", "-t", name)
        self.killed += 1

    def pick(self):
        with self.mu:
            # Now and then a session that was just killed: the pane routes answer for it too.
            if self.gone and rng.random() < 0.1:
                return rng.choice(self.gone)
            return rng.choice(self.alive)


def cleanup():
    """Leaves no server, tmux server or files behind, however the run ends."""
    if server is not None and server.poll() is None:
        server.kill()
        server.wait()
    subprocess.run(["tmux", "kill-server"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    shutil.rmtree(home, ignore_errors=True)


atexit.register(cleanup)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

server = None
tx = Transcripts()
panes = Panes()
port = free_port()
# The server's log goes to a file: a pipe nobody reads until the end could fill and stall it.
serve_log = os.path.join(home, "serve.log")
with open(serve_log, "w") as log:
    server = subprocess.Popen([args.binary, "serve", "--port", str(port)], env=env,
                              stdout=subprocess.DEVNULL, stderr=log)
pid = server.pid
for _ in range(500):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            break
    except OSError:
        time.sleep(0.01)
else:
    sys.exit("vorby serve did not start")


def proc_figures():
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) / 1024
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    size = sum(e.stat().st_size for d in os.scandir(projects) for e in os.scandir(d.path))
    return {"rss_mib": round(rss, 1), "threads": threads, "fds": len(os.listdir(f"/proc/{pid}/fd")),
            "transcripts_kib": size // 1024}


def sid_target(route, extra=""):
    def make():
        _, sid = tx.pick()
        return f"{route}?sid={sid}{extra}"
    return make


def jsonl_before():
    d, sid = tx.pick()
    return f"/jsonl/before?path={quote(tx.path(d, sid))}&before={rng.randint(100, 5000)}"


def pane_target(route):
    return lambda: f"{route}?session={panes.pick()}"


# Each route: how to make a request, and the statuses it may answer besides 200. A transcript
# picked may be rotated away, and a tmux session killed, before the request arrives: 404.
ROUTES = {
    "/healthz": (lambda: "/healthz", set()),
    "/sessions": (lambda: "/sessions", set()),
    "/transcript": (sid_target("/transcript"), {404}),
    "/transcript?since": (lambda: sid_target("/transcript", f"&since={rng.randint(0, 4000)}")(),
                          {404}),
    "/info": (sid_target("/info"), {404}),
    "/cmdresult": (sid_target("/cmdresult", "&since=0"), {404}),
    "/subagents": (sid_target("/subagents"), {404}),
    "/jsonl/before": (jsonl_before, {404}),
    "/dirs": (lambda: f"/dirs?path={quote(projects)}", set()),
    "/capture": (pane_target("/capture"), {404}),
    "/state": (pane_target("/state"), set()),
    "/ (web UI)": (lambda: "/", set()),
}

lat = collections.defaultdict(list)
statuses = collections.defaultdict(collections.Counter)
unexpected = []
stats_mu = threading.Lock()
jobs = queue.Queue(maxsize=10000)


def worker():
    conn = None
    while True:
        job = jobs.get()
        if job is None:
            return
        route, target, allowed = job
        t0 = time.perf_counter()
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            conn.request("GET", target)
            resp = conn.getresponse()
            resp.read()
            status = resp.status
            if resp.getheader("Connection", "").lower() == "close":
                conn.close()
                conn = None
        except (OSError, http.client.HTTPException) as e:
            status = f"error: {type(e).__name__}"
            if conn:
                conn.close()
            conn = None
        ms = (time.perf_counter() - t0) * 1000
        with stats_mu:
            statuses[route][status] += 1
            if status == 200:
                lat[route].append(ms)
            elif status not in allowed:
                if len(unexpected) < 20:
                    unexpected.append((route, target, status))


def producer(end):
    names = list(ROUTES)
    interval = 1.0 / args.rate
    nxt = time.monotonic()
    while time.monotonic() < end and not stop.is_set():
        route = names[rng.randrange(len(names))]
        make, allowed = ROUTES[route]
        jobs.put((route, make(), allowed))
        nxt += interval
        delay = nxt - time.monotonic()
        if delay > 0:
            time.sleep(delay)


follow_events = collections.Counter()


def follower(i):
    """Follows one transcript over /sse/jsonl, and every 30-90 s moves to another."""
    while not stop.is_set():
        d, sid = tx.pick()
        until = time.monotonic() + rng.uniform(30, 90)
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(f"GET /sse/jsonl?path={quote(tx.path(d, sid))}&tail=5 HTTP/1.1\r\n"
                      f"Host: 127.0.0.1:{port}\r\n\r\n".encode())
            buf = b""
            while b"\r\n\r\n" not in buf:
                chunk = s.recv(65536)
                if not chunk:
                    break
                buf += chunk
            head, _, buf = buf.partition(b"\r\n\r\n")
            if b" 200 " not in head.split(b"\r\n")[0]:
                with stats_mu:
                    follow_events["refused " + head.split(b"\r\n")[0].decode(errors="replace")] += 1
                s.close()
                time.sleep(1)
                continue
            with stats_mu:
                follow_events["connections"] += 1
            while not stop.is_set() and time.monotonic() < until:
                if not select.select([s], [], [], 1)[0]:
                    continue
                chunk = s.recv(65536)
                if not chunk:
                    with stats_mu:
                        follow_events["ended by the server"] += 1
                    break
                # Events are counted by their "data:" lines; the body is chunked, and a chunk's
                # size line ends before the event's text starts.
                lines = (buf + chunk).split(b"\n")
                buf = lines.pop()
                n = sum(1 for line in lines if line.startswith(b"data:"))
                with stats_mu:
                    follow_events["events"] += n
            s.close()
        except OSError as e:
            with stats_mu:
                follow_events[f"error: {type(e).__name__} {e}"] += 1
            time.sleep(1)


def churn(end):
    """Appends 20 lines a second; rotates a transcript every 2 s, so that each lives about a
    minute and their sizes level off (the server's work per request grows with them); creates
    or kills a tmux session every 5 s."""
    last_rot = last_pane = time.monotonic()
    while time.monotonic() < end and not stop.is_set():
        tx.append()
        t = time.monotonic()
        if t - last_rot >= 2:
            tx.rotate()
            last_rot = t
        if t - last_pane >= 5:
            if len(panes.alive) >= MAX_PANES or (len(panes.alive) > 2 and rng.random() < 0.5):
                panes.kill()
            else:
                panes.create()
            last_pane = t
        time.sleep(0.05)


def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(len(v) * p / 100))] if v else float("nan")


print(f"soak: vorby serve pid {pid} on port {port}, {duration:.0f} s, {args.followers} followers, "
      f"{args.rate:.0f} requests/s, HOME {home}", flush=True)
print(f"idle before load: {proc_figures()}", flush=True)
t_start = time.monotonic()
end = t_start + duration
threads = [threading.Thread(target=worker, daemon=True) for _ in range(args.workers)]
threads += [threading.Thread(target=follower, args=(i,), daemon=True)
            for i in range(args.followers)]
threads += [threading.Thread(target=producer, args=(end,), daemon=True),
            threading.Thread(target=churn, args=(end,), daemon=True)]
for t in threads:
    t.start()

samples = []
time.sleep(warmup)
first = proc_figures()
print(f"start (after {warmup:.0f} s of load): {first}", flush=True)
next_sample = time.monotonic() + 60
while time.monotonic() < end:
    time.sleep(min(1, max(0, end - time.monotonic())))
    if server.poll() is not None:
        print("vorby serve ended during the run", flush=True)
        break
    if time.monotonic() >= next_sample:
        fig = proc_figures()
        samples.append(fig)
        print(f"  {time.monotonic() - t_start:5.0f} s: {fig}", flush=True)
        next_sample += 60
last = proc_figures() if server.poll() is None else {}
print(f"end (under load): {last}", flush=True)
stop.set()
for _ in range(args.workers):
    jobs.put(None)
time.sleep(5)
after = proc_figures() if server.poll() is None else {}
print(f"5 s after the load stopped: {after}", flush=True)

answered = sum(sum(statuses[r].values()) for r in ROUTES)
print(f"requests answered {answered} ({answered / duration:.0f} a second)")
print(f"transcript lines appended {tx.appended}, rotated {tx.rotated}; "
      f"tmux sessions created {panes.created}, killed {panes.killed}")
print(f"followers: {dict(follow_events)}")
print(f"{'route':20} {'answers':>8} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8}  statuses")
total_err = sum(c for k, c in follow_events.items() if k.startswith(("error", "refused")))
for route in ROUTES:
    v = lat[route]
    st = statuses[route]
    print(f"{route:20} {sum(st.values()):8d} {pct(v, 50):8.2f} {pct(v, 99):8.2f} "
          f"{max(v) if v else float('nan'):8.2f}  {dict(st)}")
with stats_mu:
    bad = list(unexpected)
n_bad = sum(c for r in ROUTES for s, c in statuses[r].items()
            if s != 200 and s not in ROUTES[r][1])
print(f"unexpected answers: {n_bad}" + "".join(f"\n  {b}" for b in bad))
server.terminate()
try:
    server.wait(timeout=10)
except subprocess.TimeoutExpired:
    server.kill()
with open(serve_log, errors="replace") as log:
    err = log.read()
if err.strip():
    print("server log (last lines):\n" + "\n".join(err.strip().splitlines()[-10:]))
sys.exit(1 if n_bad or total_err or server.returncode not in (0, -15) else 0)
