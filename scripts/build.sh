#!/usr/bin/env bash
# Builds build/vorby (and the tests). The web UI is built first when its
# sources are present, so the executable embeds it.
#   BUILD_DIR      build directory (default: build)
#   CMAKE_ARGS     extra arguments for the CMake configure step
#   BUILD_TARGETS  the targets to build, separated by spaces (default: all of them)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}

if [ -f web/package.json ] && [ "${VORBY_SKIP_WEB:-0}" != "1" ]; then
  echo "build: web UI"
  # The project's own Node.js and npm (scripts/node-toolchain.sh), never whichever is on the PATH.
  scripts/node-toolchain.sh check
  PATH="$(scripts/node-toolchain.sh bin):$PATH"
  export PATH
  # Node.js's own builds trust only the certificate authorities they carry; Debian's trusts the
  # system's store, as every other program does (a machine's own authority included). So does ours.
  NODE_OPTIONS="--use-system-ca${NODE_OPTIONS:+ $NODE_OPTIONS}"
  export NODE_OPTIONS
  # npm keeps its compile cache in the build folder rather than in the temporary folder.
  export NODE_COMPILE_CACHE="${NODE_COMPILE_CACHE:-$PWD/$build_dir/node-compile-cache}"
  # node_modules is reinstalled when it was made for another lock file, Node.js, npm or machine:
  # a tree made under another Node.js can lack the native packages this one needs (rolldown's
  # binding), whatever the files' times say.
  made_for="$(sha256sum web/package-lock.json | cut -d' ' -f1) node $(node --version) npm $(npm --version) $(uname -m)"
  stamp=web/node_modules/.vorby-made-for
  if [ ! -d web/node_modules ] || [ "$(cat "$stamp" 2>/dev/null)" != "$made_for" ]; then
    (cd web && npm ci --no-audit --no-fund)
    echo "$made_for" >"$stamp"
  fi
  (cd web && npm run build)
fi

# ccache: objects are keyed by paths relative to the clone, so every clone and worktree of the
# project shares them; the cache is bounded so CI machines do not fill up.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
if command -v ccache >/dev/null 2>&1; then ccache --max-size=5G >/dev/null 2>&1 || true; fi

# shellcheck disable=SC2086
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-}
targets=()
if [ -n "${BUILD_TARGETS:-}" ]; then
  read -r -a names <<<"$BUILD_TARGETS"
  targets=(--target "${names[@]}")
fi
cmake --build "$build_dir" "${targets[@]}"
