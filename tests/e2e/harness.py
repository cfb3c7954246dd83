"""End-to-end harness: the real Claude Code in a private tmux server, offline.

A Machine is a throw-away home directory with everything a test needs around it:
  - the pinned Claude Code (npm package @anthropic-ai/claude-code), installed on first use into
    a cache folder ($VORBY_CLAUDE_CODE_CACHE, else ~/.cache/vorby/claude-code-<version>);
  - a fake Messages API on 127.0.0.1 (fake_api.FakeAPI) that Claude Code talks to;
  - ~/.claude.json prepared so that Claude Code starts without any question (onboarding done,
    the dummy API key approved, the test folders trusted);
  - a tmux server of its own (TMUX_TMPDIR inside the home), and `vorby serve` on a free port,
    with HOME, VORBY_CLAUDE_DIR, VORBY_PANEMAP and VORBY_CLAUDE_SETTINGS inside the home.

Nothing of the developer's own home, tmux or Claude Code is touched. Use as a context manager:

    with Machine(vorby_path) as m:
        m.start_serve()
        m.start_claude("work", m.project("proj"))
        m.wait_screen("work", lambda s: PROMPT in s)
        m.type("work", "hello")
"""

import argparse
import fcntl
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from fake_api import FakeAPI

CLAUDE_CODE_VERSION = "2.1.347"
API_KEY = "sk-ant-api03-vorby-e2e-dummy-key-0000000000"
# The input line of Claude Code: "❯" and a no-break space.
PROMPT = "\u276f\u00a0"


_vorby = None


def vorby():
    """The vorby executable under test, as named by --vorby (see main)."""
    return _vorby


def main():
    """Entry point of a test file: takes `--vorby PATH`, then runs the file's unittest tests."""
    global _vorby
    parser = argparse.ArgumentParser()
    parser.add_argument("--vorby", required=True)
    args, rest = parser.parse_known_args()
    _vorby = args.vorby
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest)


def claude_code_bin():
    """The pinned Claude Code executable, installed into the cache folder when missing."""
    cache = os.environ.get("VORBY_CLAUDE_CODE_CACHE") or os.path.join(
        os.path.expanduser("~"), ".cache", "vorby", "claude-code-" + CLAUDE_CODE_VERSION)
    os.makedirs(cache, exist_ok=True)
    exe = os.path.join(cache, "node_modules", ".bin", "claude")
    with open(os.path.join(cache, ".install.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # parallel test runs install once
        if not _has_version(exe):
            subprocess.run(
                ["npm", "install", "--prefix", cache, "--no-audit", "--no-fund",
                 "--loglevel=error", "@anthropic-ai/claude-code@" + CLAUDE_CODE_VERSION],
                check=True, stdout=subprocess.DEVNULL)
            if not _has_version(exe):
                raise RuntimeError("Claude Code did not install into " + cache)
    return exe


def _has_version(exe):
    if not os.path.exists(exe):
        return False
    try:
        out = subprocess.run([exe, "--version"], capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return CLAUDE_CODE_VERSION in out.stdout


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def munge(path):
    """Claude Code's folder name for a working directory."""
    return re.sub(r"[^A-Za-z0-9]", "-", path)


def processes_with_home(home):
    """Pids of this user's processes started with HOME=home (this process excepted)."""
    want = ("\0HOME=" + home + "\0").encode()
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                if want in b"\0" + f.read():
                    pids.append(int(name))
        except OSError:
            pass
    return pids


def kill_processes_with_home(home, timeout=5.0):
    """SIGKILLs every process started with HOME=home and waits until none is left."""
    deadline = time.monotonic() + timeout
    while (pids := processes_with_home(home)) and time.monotonic() < deadline:
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        time.sleep(0.1)


def wait_for(pred, timeout=30.0, interval=0.1, what="condition"):
    end = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() >= end:
            raise TimeoutError("timed out waiting for " + what)
        time.sleep(interval)


class Machine:
    def __init__(self, vorby, api=None, claude=None):
        self.vorby = os.path.abspath(vorby)
        self.claude = claude or claude_code_bin()
        self.api = api or FakeAPI()
        self.home = os.path.realpath(tempfile.mkdtemp(prefix="vorby-e2e-"))
        self.serve_proc = None
        self.port = None
        self.env = {
            "HOME": self.home,
            "USER": os.environ.get("USER", "root"),
            "LANG": "C.UTF-8",
            "SHELL": "/bin/sh",
            "TERM": "xterm-256color",
            "PATH": os.path.dirname(self.claude) + ":/usr/local/bin:/usr/bin:/bin",
            "TMUX_TMPDIR": os.path.join(self.home, "tmux"),
            # Claude Code keeps its scratch files and its sockets under TMPDIR (else /tmp): in
            # the home they go when the machine does.
            "TMPDIR": os.path.join(self.home, "tmp"),
            "VORBY_CLAUDE_DIR": os.path.join(self.home, ".claude", "projects"),
            "VORBY_PANEMAP": os.path.join(self.home, ".vorby", "panemap.json"),
            "VORBY_CLAUDE_SETTINGS": os.path.join(self.home, ".claude", "settings.json"),
            "ANTHROPIC_API_KEY": API_KEY,
            "ANTHROPIC_BASE_URL": self.api.url,
            "DISABLE_AUTOUPDATER": "1",
        }
        os.makedirs(self.env["TMUX_TMPDIR"])
        os.makedirs(self.env["TMPDIR"])
        os.makedirs(self.env["VORBY_CLAUDE_DIR"])
        # vorby takes its PATH from a login shell at start; this home's profile keeps Claude
        # Code on it, so the sessions vorby starts find it.
        with open(os.path.join(self.home, ".profile"), "w") as f:
            f.write('export PATH="%s:$PATH"\n' % os.path.dirname(self.claude))
        self._trusted = []
        self._write_claude_json()

    # --- set-up -----------------------------------------------------------------------------

    def __enter__(self):
        self.api.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.serve_proc and self.serve_proc.poll() is None:
            self.serve_proc.send_signal(signal.SIGTERM)
            try:
                self.serve_proc.wait(10)
            except subprocess.TimeoutExpired:
                self.serve_proc.kill()
        self.tmux("kill-server", check=False)
        # Claude Code need not end with its pane; left running it would go on writing into the
        # home being removed.
        kill_processes_with_home(self.home)
        self.api.stop()
        if getattr(self, "serve_log", None):
            self.serve_log.close()
        if os.environ.get("VORBY_E2E_KEEP"):
            print("kept", self.home)
        else:
            shutil.rmtree(self.home, ignore_errors=True)

    def project(self, name):
        """A project folder inside the home, trusted by Claude Code."""
        path = os.path.join(self.home, name)
        os.makedirs(path, exist_ok=True)
        self._trusted.append(path)
        self._write_claude_json()
        return path

    def _write_claude_json(self):
        doc = {
            "hasCompletedOnboarding": True,
            "customApiKeyResponses": {"approved": [API_KEY[-20:]], "rejected": []},
            "projects": {p: {"hasTrustDialogAccepted": True} for p in self._trusted},
        }
        with open(os.path.join(self.home, ".claude.json"), "w") as f:
            json.dump(doc, f)

    # --- processes --------------------------------------------------------------------------

    def tmux(self, *args, check=True):
        r = subprocess.run(["tmux", *args], env=self.env, capture_output=True, text=True)
        if check and r.returncode != 0:
            raise RuntimeError(f"tmux {' '.join(args)}: {r.stderr.strip()}")
        return r.stdout

    def start_serve(self, extra_env=None):
        """Starts `vorby serve` on a free port and waits until it answers."""
        self.port = free_port()
        env = dict(self.env, **(extra_env or {}))
        self.serve_log = open(os.path.join(self.home, "serve.log"), "w")
        self.serve_proc = subprocess.Popen([self.vorby, "serve", "--port", str(self.port)],
                                           env=env, stdout=self.serve_log, stderr=self.serve_log)
        wait_for(lambda: self._healthy(), 15, what="vorby serve")

    def _healthy(self):
        try:
            return self.get("/healthz", raw=True) == b"ok"
        except OSError:
            return False

    def start_claude(self, session, cwd, args="", width=120, height=40):
        """Starts Claude Code in a new detached tmux session."""
        self.tmux("new-session", "-d", "-s", session, "-x", str(width), "-y", str(height),
                  "-c", cwd, ("claude " + args).strip())

    # --- panes ------------------------------------------------------------------------------

    def screen(self, session):
        return self.tmux("capture-pane", "-p", "-t", session, check=False)

    def wait_screen(self, session, pred, timeout=60):
        last = [""]

        def check():
            last[0] = self.screen(session)
            return pred(last[0])
        try:
            return wait_for(check, timeout, 0.2, "screen of " + session)
        except TimeoutError:
            raise TimeoutError("screen of %s never matched; last screen:\n%s" % (session, last[0]))

    def type(self, session, text, enter=True):
        self.tmux("send-keys", "-t", session, "-l", "--", text)
        if enter:
            time.sleep(0.2)  # Claude Code takes a fast Enter as part of a paste
            self.tmux("send-keys", "-t", session, "Enter")

    def pane_map(self):
        try:
            with open(self.env["VORBY_PANEMAP"]) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def pane_entry(self, session):
        for entry in self.pane_map().values():
            if entry.get("name") == session:
                return entry
        return None

    def transcript(self, cwd, sid):
        return os.path.join(self.env["VORBY_CLAUDE_DIR"], munge(cwd), sid + ".jsonl")

    # --- the control service ----------------------------------------------------------------

    def get(self, path, raw=False):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=30) as r:
            body = r.read()
        return body if raw else json.loads(body)

    def sse(self, path, headers=None):
        return SseStream(self.port, path, headers)


class SseStream:
    """A Server-Sent Events client: next(timeout) gives the next event as a dict with
    "event", "id" and "data" keys, or None when none arrives in time."""

    def __init__(self, port, path, headers=None):
        self.sock = socket.create_connection(("127.0.0.1", port))
        req = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        for k, v in (headers or {}).items():
            req += f"{k}: {v}\r\n"
        self.sock.sendall((req + "\r\n").encode())
        self.buf = b""
        self.body = b""
        self.header = None

    def close(self):
        self.sock.close()

    def _fill(self, timeout):
        self.sock.settimeout(max(timeout, 0.01))
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return False
        if not data:
            raise EOFError("stream closed")
        self.buf += data
        if self.header is None and b"\r\n\r\n" in self.buf:
            self.header, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if self.header is not None:
            while b"\r\n" in self.buf:  # chunked transfer coding
                size_line, rest = self.buf.split(b"\r\n", 1)
                size = int(size_line, 16)
                if len(rest) < size + 2:
                    break
                self.body += rest[:size]
                self.buf = rest[size + 2:]
        return True

    def next(self, timeout=10):
        end = time.monotonic() + timeout
        while b"\n\n" not in self.body:
            left = end - time.monotonic()
            if left <= 0 or not self._fill(left):
                if b"\n\n" not in self.body:
                    return None
        block, self.body = self.body.split(b"\n\n", 1)
        event = {"event": "", "id": "", "data": ""}
        for line in block.decode().split("\n"):
            key, _, value = line.partition(": ")
            if key in event:
                event[key] = value
        return event

    def drain(self, quiet=0.5):
        """Reads events until none arrives for `quiet` seconds; returns them."""
        out = []
        while True:
            e = self.next(quiet)
            if e is None:
                return out
            out.append(e)
