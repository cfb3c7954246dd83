#!/usr/bin/env bash
# Tries the README's Quick start as a new user would, on a genuinely fresh Debian 12: a minbase
# root made with debootstrap from this machine's mirror, given nothing but this machine's apt and
# npm settings, name resolution and certificate authorities, and a clean clone of this repository
# (its checked-out commit) in root's home. As root with a login's clean environment it runs
# `scripts/start.sh` until the real web UI answers, then the first steps a new user takes, then
# `scripts/test.sh`, and prints how long each took. Run it before a release; it takes about
# 40 minutes on 15 cores, most of it the test run (see the README).
#
#   scripts/fresh-debian-check.sh            the whole check
#   VORBY_FRESH_SKIP_TESTS=1                  stop after start.sh and the first steps
#   VORBY_FRESH_PORT=17699                    the port serve listens on (the root shares this
#                                             machine's network)
#   VORBY_FRESH_DIR=/var/tmp                  where the root is made (about 6 GB at the end)
#   VORBY_FRESH_KEEP=1                        leave the root (unmounted) for a look afterwards
# A tarball of the bootstrapped root is kept in /var/cache/vorby-fresh so the next run starts
# from it; delete that folder to bootstrap anew. Needs root: debootstrap, chroot, mounts.
set -euo pipefail

[ "$(id -u)" -eq 0 ] || { echo "fresh-debian-check: run as root" >&2; exit 1; }
repo=$(cd "$(dirname "$0")/.." && git rev-parse --show-toplevel)
port=${VORBY_FRESH_PORT:-17699}
cache=/var/cache/vorby-fresh
logs=$(mktemp -d /tmp/fresh-debian-check-logs-XXXXXX)  # not vorby-*: a test run beside it would count it as its own leftover

say() { printf 'fresh-debian-check: %s\n' "$*"; }
die() { say "FAILED: $*" >&2; exit 1; }

command -v debootstrap >/dev/null || { apt-get update -qq && apt-get install -y -qq debootstrap; }

mirror=""
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources | head -1)
fi
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror=$(awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' /etc/apt/sources.list)
fi
[ -n "$mirror" ] || die "no Debian mirror found in this machine's apt sources"

root=$(mktemp -d "${VORBY_FRESH_DIR:-/var/tmp}/vorby-fresh-XXXXXX")
serve_pid=""

# Processes whose root is the fresh root: what start.sh and the tests left running.
root_pids() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && echo "${p#/proc/}"
  done
  return 0
}

cleanup() {
  local pids
  pids=$(root_pids)
  if [ -n "$pids" ]; then
    # shellcheck disable=SC2086
    kill $pids 2>/dev/null || true
    for _ in $(seq 50); do [ -z "$(root_pids)" ] && break; sleep 0.1; done
    pids=$(root_pids)
    # shellcheck disable=SC2086
    [ -z "$pids" ] || kill -9 $pids 2>/dev/null || true
  fi
  # Deepest first: the tests' network namespaces sit under run/netns.
  umount -R "$root" 2>/dev/null || umount -R -l "$root" 2>/dev/null || true
  if findmnt -R "$root" >/dev/null 2>&1 && [ -n "$(findmnt -R -n -o TARGET "$root" 2>/dev/null)" ]; then
    say "left $root in place: something is still mounted under it" >&2
    return
  fi
  if [ "${VORBY_FRESH_KEEP:-0}" = "1" ]; then
    say "kept the root in $root"
  else
    rm -rf --one-file-system "$root"
  fi
  say "logs are in $logs"
}
trap cleanup EXIT

# 1. The root, from the cached tarball when there is one.
t0=$(date +%s)
if [ -f "$cache/bookworm-minbase.tar" ]; then
  tar -xpf "$cache/bookworm-minbase.tar" -C "$root"
  say "root unpacked from $cache/bookworm-minbase.tar"
else
  say "debootstrap --variant=minbase bookworm from this machine's mirror"
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$logs/debootstrap.log" 2>&1 ||
    die "debootstrap (see $logs/debootstrap.log)"
  mkdir -p "$cache"
  tar -cpf "$cache/bookworm-minbase.tar" -C "$root" .
fi

# It is "/" of the root: as on any machine, everyone may pass through it (mktemp made it 0700,
# which would lock out every user but root, the tests' unprivileged children too).
chmod 0755 "$root"

# 2. What a fresh machine of this workplace has and the root lacks: apt's sources and settings,
# npm's settings, name resolution, certificate authorities. Nothing else.
rm -f "$root/etc/apt/sources.list"
cp /etc/apt/sources.list.d/*.sources "$root/etc/apt/sources.list.d/" 2>/dev/null ||
  cp /etc/apt/sources.list "$root/etc/apt/sources.list"
cp /etc/apt/apt.conf.d/99* "$root/etc/apt/apt.conf.d/" 2>/dev/null || true
for f in /etc/npmrc /usr/etc/npmrc; do
  if [ -f "$f" ]; then mkdir -p "$root$(dirname "$f")" && cp "$f" "$root$f"; fi
done
if [ -f "$HOME/.npmrc" ]; then cp "$HOME/.npmrc" "$root/root/.npmrc"; fi
cp /etc/resolv.conf /etc/hosts "$root/etc/"
mkdir -p "$root/usr/local/share/ca-certificates"
cp -r /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/" 2>/dev/null || true

# 3. A clean clone of the checked-out commit.
git clone -q "$repo" "$root/root/vorby"
say "clone of $(git -C "$root/root/vorby" log -1 --format='%h %s' | cut -c1-80)"

# 4. Mounts: "/" must be a mount point for `ip netns` inside a chroot.
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount -t sysfs sys "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mount -t tmpfs tmpfs "$root/dev/shm"
mount -t tmpfs tmpfs "$root/run"
mkdir -p "$root/run/netns"

# A root login's clean environment.
login() {
  chroot "$root" /usr/bin/env -i HOME=/root TERM=xterm LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -lc "$1"
}

# 5. The first Quick-start command, until the real web UI answers.
say "./scripts/start.sh --port $port (log: $logs/start.log)"
t1=$(date +%s)
login "cd /root/vorby && ./scripts/start.sh --port $port" >"$logs/start.log" 2>&1 &
serve_pid=$!
up=0
for _ in $(seq 7200); do
  if ! kill -0 "$serve_pid" 2>/dev/null; then break; fi
  if curl -fsS -m 2 "http://127.0.0.1:$port/healthz" >/dev/null 2>&1; then up=1; break; fi
  sleep 0.5
done
[ "$up" = 1 ] || { tail -30 "$logs/start.log" >&2; die "start.sh did not bring up vorby serve"; }
t_start=$(( $(date +%s) - t1 ))
page=$(curl -fsS "http://127.0.0.1:$port/")
asset=$(grep -o 'src="/assets/index-[^"]*\.js"' <<<"$page" | head -1 | cut -d'"' -f2)
[ -n "$asset" ] || die "serve answers with the fallback shell, not the built web UI"
curl -fsS -o /dev/null "http://127.0.0.1:$port$asset" || die "the UI's script $asset does not load"
say "start.sh: the web UI answers after ${t_start} s"
grep -F 'SessionStart hook' "$logs/start.log" | sed 's/^/  serve said: /' || true
grep -F 'link: ' "$logs/start.log" | sed 's/^/  start.sh said: /' || true

# 6. The first steps of a new user, from a new login shell, before Claude Code is installed.
check_step() {  # check_step NAME WANT_STATUS COMMAND: runs it, prints what it said
  local name=$1 want=$2 cmd=$3 rc=0
  login "cd /root && $cmd" >"$logs/$name.out" 2>&1 || rc=$?
  sed "s/^/  $name: /" "$logs/$name.out" | head -12
  [[ "$rc" =~ ^($want)$ ]] || die "$cmd exited $rc, want $want"
}
check_step version 0 "vorby version"
check_step ls 0 "vorby ls"
check_step new 1 "vorby new /tmp"
check_step connect 1 "vorby connect"
check_step install 0 "vorby install hub.invalid --dry-run"
grep -q 'vorby 0\.' "$logs/version.out" || die "vorby version printed no version"
grep -qF 'No Claude Code sessions found in ~/.claude/projects.' "$logs/ls.out" ||
  die "vorby ls does not say that no sessions were found, and where"
grep -qF 'Claude Code is not installed here' "$logs/new.out" ||
  die "vorby new does not name Claude Code as missing"
grep -qF 'proxy the overlay to a separate "vorby serve"' "$logs/connect.out" ||
  die "vorby connect's usage does not read right"
grep -qxF '# dry run: nothing was changed' "$logs/install.out" ||
  die "vorby install --dry-run does not say that nothing was changed"
grep -qF 'wrote the SessionStart hook into /root/.claude/settings.json' "$logs/start.log" ||
  die "the first vorby serve did not say that it wrote the SessionStart hook"

kill "$serve_pid" 2>/dev/null || true
for p in $(root_pids); do kill "$p" 2>/dev/null || true; done
for _ in $(seq 100); do [ -z "$(root_pids)" ] && break; sleep 0.1; done

# 7. The second Quick-start command.
t_test=""
if [ "${VORBY_FRESH_SKIP_TESTS:-0}" != "1" ]; then
  say "./scripts/test.sh (log: $logs/test.log)"
  t2=$(date +%s)
  login "cd /root/vorby && ./scripts/test.sh" >"$logs/test.log" 2>&1 ||
    { tail -40 "$logs/test.log" >&2; die "test.sh failed"; }
  t_test=$(( $(date +%s) - t2 ))
  say "test.sh passed in ${t_test} s"
fi

say "passed: start.sh ${t_start} s${t_test:+, test.sh ${t_test} s}, $(( $(date +%s) - t0 )) s in all on $(nproc) cores"
