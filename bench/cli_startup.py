#!/usr/bin/env python3
"""Start-to-exit time of the terminal commands on an empty home: `vorby version`
and `vorby ls`, with tmux and a claude on the PATH (a user's terminal), and for
scale with claude missing, which makes vorby ask the login shell for its PATH.
Usage: cli_startup.py [path/to/vorby] [runs]"""
import os, shutil, statistics, subprocess, sys, tempfile, time

binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/vorby")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 50

home = tempfile.mkdtemp(prefix="vorby-cli-bench-")
bindir = os.path.join(home, "bin")
os.makedirs(bindir)
tmux = shutil.which("tmux")
if tmux:
    os.symlink(tmux, os.path.join(bindir, "tmux"))
claude = os.path.join(bindir, "claude")
with open(claude, "w") as f:
    f.write("#!/bin/sh\nexit 0\n")
os.chmod(claude, 0o755)
base = dict(os.environ, HOME=home, TMUX_TMPDIR=os.path.join(home, "tmux"))
base.pop("TMUX", None)
os.makedirs(base["TMUX_TMPDIR"])

def measure(args, path):
    env = dict(base, PATH=path)
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run([binary] + args, env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        times.append((time.perf_counter() - start) * 1000)
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99) - 1 if len(times) > 1 else 0]

try:
    with_tools = bindir + ":/usr/bin:/bin"
    without_claude = "/usr/bin:/bin"
    for args in (["version"], ["ls"]):
        p50, p99 = measure(args, with_tools)
        print(f"vorby {' '.join(args)}: p50 {p50:.1f} ms, p99 {p99:.1f} ms over {runs} runs")
        p50, p99 = measure(args, without_claude)
        print(f"  for scale, claude not on the PATH (login shell asked): p50 {p50:.1f} ms, p99 {p99:.1f} ms")
finally:
    shutil.rmtree(home, ignore_errors=True)
