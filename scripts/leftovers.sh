#!/usr/bin/env bash
# Lists what tests left behind, and fails when there is anything:
#   scripts/leftovers.sh run CMD...   runs CMD with TMPDIR set to a folder of its own, then
#                                     lists what is left in it and the processes that point
#                                     into it, ends those and removes the folder. Exact on a
#                                     shared machine: nothing else uses that folder. CMD's
#                                     status wins when it failed.
#   scripts/leftovers.sh SINCE        what tests made since SINCE (seconds since the epoch),
#                                     for a run without a folder of its own: scripts/test.sh
#                                     ends with this check, unless VORBY_SKIP_LEFTOVERS=1.
# Without a folder of its own it looks only at names tests make, so that what other programs
# make meanwhile does not count: folders and files named vorby-*, claude-*, cc-* in /tmp (and
# in $TMPDIR) made or changed since then, tmux sockets made since then in /tmp/tmux-<uid>, and
# processes started since then that point into such a folder (command line, working directory,
# HOME, TMPDIR, TMUX_TMPDIR) or run a program of this checkout's build folders. Another
# checkout's tests may be under way in the same /tmp: processes whose program or working folder
# (or a parent's) lies in another git checkout, and the folders they point at, are theirs and
# do not count; what is still there after a settling time (VORBY_LEFTOVER_SETTLE seconds, 20 by
# default) does. What another checkout's tests leave behind meanwhile counts too: where others
# run tests on the same machine, prefer the run form.
set -euo pipefail
checkout=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" = run ]; then
  shift
  own=$(mktemp -d "${TMPDIR:-/tmp}/vorby-run-XXXXXX")
  # As /tmp is to everyone: the tests' unprivileged children reach their own
  # folders inside it.
  chmod 0755 "$own"
  since=$(date +%s)
  status=0
  # A scripts/test.sh inside leaves its own check (by names, in /tmp) to this one.
  TMPDIR=$own VORBY_SKIP_LEFTOVERS=1 "$@" || status=$?
  VORBY_LEFTOVER_OWN=$own VORBY_LEFTOVER_SETTLE=${VORBY_LEFTOVER_SETTLE:-5} \
    "$checkout/scripts/leftovers.sh" "$since" || { [ "$status" -ne 0 ] || status=1; }
  rm -rf "$own"
  exit "$status"
fi

since=${1:?usage: scripts/leftovers.sh run CMD... | SINCE}
exec python3 - "$since" "$checkout" "${VORBY_LEFTOVER_SETTLE:-20}" "${VORBY_LEFTOVER_OWN:-}" <<'EOF'
import os, sys, time

since, checkout, settle, own = float(sys.argv[1]), sys.argv[2], float(sys.argv[3]), sys.argv[4]
PREFIXES = ("vorby-", "claude-", "cc-")
# The checker and the shells that run it are no leftovers.
ours = set()
pid = os.getpid()
while pid > 1:
    ours.add(pid)
    try:
        with open(f"/proc/{pid}/stat") as f:
            pid = int(f.read().rsplit(")", 1)[1].split()[1])
    except OSError:
        break

roots = ["/tmp"]
tmpdir = os.path.realpath(os.environ.get("TMPDIR") or "/tmp")
if tmpdir not in roots:
    roots.append(tmpdir)
if own:
    own = os.path.realpath(own)
uid = os.getuid()


def changed_since(path):
    try:
        st = os.lstat(path)
    except OSError:
        return False
    return max(st.st_mtime, st.st_ctime) >= since


def entries():
    if own:
        return sorted(os.path.join(own, n) for n in os.listdir(own))
    found = []
    for root in roots:
        try:
            names = os.listdir(root)
        except OSError:
            continue
        for name in names:
            if name.startswith(PREFIXES) and changed_since(os.path.join(root, name)):
                found.append(os.path.join(root, name))
        sockets = os.path.join(root, f"tmux-{uid}")
        for name in os.listdir(sockets) if os.path.isdir(sockets) else []:
            if changed_since(os.path.join(sockets, name)):
                found.append(os.path.join(sockets, name))
    return found


with open("/proc/stat") as f:
    boot = next(float(l.split()[1]) for l in f if l.startswith("btime "))
ticks = os.sysconf("SC_CLK_TCK")
test_dirs = tuple(os.path.join(r, p) for r in roots for p in PREFIXES)


def points_into_tests(text):
    if own:
        return own in text or checkout + "/build" in text
    return any(d in text for d in test_dirs) or checkout + "/build" in text


def checkout_of(path):
    """The git checkout a path lies in, if any."""
    while path not in ("", "/"):
        if os.path.exists(os.path.join(path, ".git")):
            return path
        path = os.path.dirname(path)
    return None


def all_processes():
    """Every readable process: pid -> (parent, start time, command line, what it points at)."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        base = f"/proc/{name}"
        try:
            with open(base + "/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(base + "/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            where = [cmdline, os.readlink(base + "/cwd")]
            try:
                where.append(os.readlink(base + "/exe"))
            except OSError:
                pass
            with open(base + "/environ", "rb") as f:
                for var in f.read().split(b"\0"):
                    if var.startswith((b"HOME=", b"TMPDIR=", b"TMUX_TMPDIR=")):
                        where.append(var.decode(errors="replace").split("=", 1)[1])
        except (OSError, IndexError, ValueError):
            continue
        table[int(name)] = (int(fields[1]), boot + int(fields[19]) / ticks, cmdline, where)
    return table


def others(table):
    """The processes of another checkout's run, still under way (its program or working folder
    is in that checkout, or one of its parents' is), and the test folders they point at: another
    engineer's tests on the same machine, not this run's leftovers."""
    def foreign_self(pid):
        _, _, _, where = table[pid]
        return any(c and c != checkout for c in (checkout_of(w) for w in where[1:3]
                                                 if w.startswith("/")))
    foreign = set()
    for pid in table:
        p = pid
        while p in table and p > 1:
            if p not in ours and foreign_self(p):
                foreign.add(pid)
                break
            p = table[p][0]
    folders = {w for pid in foreign for w in table[pid][3] if points_into_tests(w)}
    return foreign, folders


def processes(table, foreign, foreign_folders):
    found = []
    for pid, (_, started, cmdline, where) in table.items():
        if pid in ours or pid in foreign or started < since - 1:
            continue
        if not any(points_into_tests(w) for w in where):
            continue
        if not own and any(f in w for f in foreign_folders for w in where):
            continue
        found.append((pid, cmdline))
    return found


def mine(paths, foreign_folders):
    if own:
        return paths
    return [p for p in paths if not any(f == p or f.startswith(p + "/") or p in f
                                        for f in foreign_folders)]


deadline = time.monotonic() + settle
while True:
    table = all_processes()
    foreign, foreign_folders = others(table) if not own else (set(), set())
    paths = mine(entries(), foreign_folders)
    procs = processes(table, foreign, foreign_folders)
    if not (paths or procs) or time.monotonic() >= deadline:
        break
    time.sleep(1)
if paths or procs:
    print("leftovers: the tests left these behind:")
    for path in paths:
        print("  " + path)
    for pid, cmdline in procs:
        print(f"  pid {pid}: {cmdline}")
    if own:
        # Everything pointing into the run's own folder is the run's: end it, so that the
        # check itself leaves nothing behind.
        for pid, _ in procs:
            try:
                os.kill(pid, 9)
            except OSError:
                pass
    sys.exit(1)
print("leftovers: none")
EOF
