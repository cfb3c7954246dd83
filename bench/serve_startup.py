#!/usr/bin/env python3
"""Time from starting `vorby serve` to its first /healthz answer, and the
resident memory of the idle server. Usage: serve_startup.py [path/to/vorby] [runs]"""
import os, shutil, socket, statistics, subprocess, sys, tempfile, time, urllib.request

binary = sys.argv[1] if len(sys.argv) > 1 else "build/vorby"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def healthy(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=1) as r:
            return r.read() == b"ok"
    except OSError:
        return False

home = tempfile.mkdtemp(prefix="vorby-bench-")
env = dict(os.environ, HOME=home, VORBY_CLAUDE_DIR=os.path.join(home, "projects"))
times, rss = [], []
p = None
try:
    for _ in range(runs):
        port = free_port()
        start = time.perf_counter()
        p = subprocess.Popen([binary, "serve", "--port", str(port)], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not healthy(port):
            time.sleep(0.0005)
        times.append((time.perf_counter() - start) * 1000)
        time.sleep(1.0)
        with open(f"/proc/{p.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss.append(int(line.split()[1]) / 1024)
        p.terminate()
        p.wait()
finally:
    # Interrupted or failed, the benchmark leaves no service and no home behind.
    if p and p.poll() is None:
        p.kill()
        p.wait()
    shutil.rmtree(home, ignore_errors=True)
times.sort()
print(f"start to first /healthz: p50 {statistics.median(times):.1f} ms, "
      f"min {times[0]:.1f} ms, max {times[-1]:.1f} ms over {runs} runs")
print(f"idle resident memory: {statistics.median(rss):.1f} MiB")
