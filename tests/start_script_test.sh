#!/usr/bin/env bash
# scripts/start.sh on a fresh clone builds the executable it serves and
# nothing else: run in a copy of the scripts, with setup stubbed and a cmake
# that records what it is asked to build (and leaves a vorby that records how
# it is started).
set -euo pipefail
src=${1:?usage: start_script_test.sh <source dir>}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorby-start-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/clone/scripts" "$tmp/bin"
cp "$src/scripts/start.sh" "$src/scripts/build.sh" "$tmp/clone/scripts/"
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

export LOG=$tmp/log
PATH="$tmp/bin:$PATH" VORBY_SKIP_WEB=1 "$tmp/clone/scripts/start.sh" --port 7700

want="cmake --build build --target vorby
vorby serve --port 7700"
got=$(grep -v '^cmake -S' "$LOG")
if [ "$got" != "$want" ]; then
  printf 'start.sh ran:\n%s\nwant:\n%s\n' "$got" "$want" >&2
  exit 1
fi
echo "start.sh builds only vorby, then serves"
