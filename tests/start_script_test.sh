#!/usr/bin/env bash
# scripts/start.sh on a fresh clone builds the executable it serves and nothing else, and puts a
# link to it on the PATH: run in a copy of the scripts, with setup stubbed and a cmake that
# records what it is asked to build (and leaves a vorby that records how it is started).
# Then the pieces the quick start leans on: the link's three cases, the Node.js range check.
set -euo pipefail
src=${1:?usage: start_script_test.sh <source dir>}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorby-start-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/clone/scripts" "$tmp/bin" "$tmp/links"
cp "$src/scripts/start.sh" "$src/scripts/build.sh" "$src/scripts/link-vorby.sh" "$tmp/clone/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$tmp/clone/scripts/setup.sh"
cat >"$tmp/bin/cmake" <<'FAKE'
#!/bin/sh
echo "cmake $*" >>"$LOG"
if [ "$1" = "--build" ]; then
  mkdir -p "$2"
  printf '#!/bin/sh\necho "vorby $*" >>"$LOG"\n' >"$2/vorby"
  chmod +x "$2/vorby"
fi
FAKE
chmod +x "$tmp/clone/scripts/setup.sh" "$tmp/bin/cmake"

fail() { printf '%s\n' "$@" >&2; exit 1; }

export LOG=$tmp/log
out=$(PATH="$tmp/bin:$PATH" VORBY_SKIP_WEB=1 VORBY_LINK_DIR="$tmp/links" \
  "$tmp/clone/scripts/start.sh" --port 7700)

want="cmake --build build --target vorby
vorby serve --port 7700"
got=$(grep -v '^cmake -S' "$LOG")
[ "$got" = "$want" ] || fail "start.sh ran:" "$got" "want:" "$want"
echo "start.sh builds only vorby, then serves"

built=$(realpath "$tmp/clone/build/vorby")
[ "$(readlink "$tmp/links/vorby")" = "$built" ] || fail "no link to $built in $tmp/links"
grep -qxF "link: $tmp/links/vorby -> $built (remove with: rm $tmp/links/vorby)" <<<"$out" ||
  fail "start.sh said:" "$out"
grep -qF "link: $tmp/links is not on your PATH" <<<"$out" || fail "no PATH hint in:" "$out"
echo "start.sh links vorby and says where"

link() { PATH="$tmp/links:$PATH" VORBY_LINK_DIR="$tmp/links" "$tmp/clone/scripts/link-vorby.sh" "$@"; }
# A link to another build is moved to this one; a program of its own is left alone.
ln -sfn /nowhere/vorby "$tmp/links/vorby"
out=$(link "$built")
[ "$out" = "link: $tmp/links/vorby -> $built (it pointed to /nowhere/vorby; remove with: rm $tmp/links/vorby)" ] ||
  fail "relink said: $out"
[ -z "$(link "$built")" ] || fail "a link already right is not mentioned"
rm "$tmp/links/vorby" && printf 'copy\n' >"$tmp/links/vorby"
out=$(link "$built")
[ "$out" = "link: left $tmp/links/vorby alone: it is a program of its own, not a link (this build is $built)" ] ||
  fail "copy case said: $out"
[ "$(cat "$tmp/links/vorby")" = copy ] || fail "the program copy was replaced"
echo "link-vorby.sh moves its own links and leaves program copies alone"

# The web build's Node.js check reads the ranges web/package.json's engines uses.
range='^20.19.0 || >=22.12.0'
for case in 18.20.4:1 20.18.9:1 20.19.0:0 20.25.1:0 21.7.0:1 22.11.9:1 22.12.0:0 24.24.0:0 30.0.0:0; do
  v=${case%:*} want=${case#*:}
  rc=0
  "$src/scripts/node-toolchain.sh" version-ok "$v" "$range" || rc=$?
  [ "$rc" = "$want" ] || fail "Node.js $v against $range: $rc, want $want"
done
echo "node-toolchain.sh checks engines ranges"

# build.sh reinstalls web/node_modules when the tree was made for another lock file or Node.js,
# whatever the files' times say; with a stand-in Node.js and npm that record what they run.
mkdir -p "$tmp/clone/web" "$tmp/node/bin"
printf '{"name": "w"}\n' >"$tmp/clone/web/package.json"
printf '{"lockfileVersion": 3}\n' >"$tmp/clone/web/package-lock.json"
printf '#!/bin/sh\ncase "$1" in check) exit 0 ;; bin) echo "%s" ;; esac\n' "$tmp/node/bin" \
  >"$tmp/clone/scripts/node-toolchain.sh"
printf '#!/bin/sh\necho "v$NODE_FAKE_VERSION"\n' >"$tmp/node/bin/node"
cat >"$tmp/node/bin/npm" <<'FAKE'
#!/bin/sh
case "$1" in
  --version) echo 11.0.0 ;;
  ci) echo "npm ci" >>"$LOG"; rm -rf node_modules; mkdir node_modules ;;
  *) echo "npm $*" >>"$LOG" ;;
esac
FAKE
chmod +x "$tmp/clone/scripts/node-toolchain.sh" "$tmp/node/bin/node" "$tmp/node/bin/npm"
build() {
  : >"$LOG"
  (cd "$tmp/clone" && PATH="$tmp/bin:$PATH" NODE_FAKE_VERSION=$1 BUILD_TARGETS=vorby scripts/build.sh >/dev/null)
  grep -c '^npm ci$' "$LOG" || true
}
[ "$(build 24.0.0)" = 1 ] || fail "no npm ci for a missing node_modules"
[ "$(build 24.0.0)" = 0 ] || fail "npm ci again for a tree made for the same Node.js and lock"
touch -d '2000-01-01' "$tmp/clone/web/package-lock.json"
[ "$(build 18.20.4)" = 1 ] || fail "a tree made for another Node.js (newer than the lock) was kept"
printf '{"lockfileVersion": 3, "x": 1}\n' >"$tmp/clone/web/package-lock.json"
touch -d '2000-01-01' "$tmp/clone/web/package-lock.json"
[ "$(build 18.20.4)" = 1 ] || fail "a tree made for another lock file was kept"
grep -qx 'npm run build' "$LOG" || fail "the web UI was not built"
echo "build.sh reinstalls node_modules made for another Node.js or lock file"
