#!/bin/sh
# Builds the web UI and a vorby executable that embeds it, in build-web/ beside web/.
# The UI is copied to build-web/webdist first, so rebuilding web/dist during a long C++ build
# cannot pull files out from under it.
set -eu
web=$(cd "$(dirname "$0")/.." && pwd)
root=$(dirname "$web")
build="$root/build-web"
cd "$web"
"$root/scripts/node-toolchain.sh" check
PATH="$("$root/scripts/node-toolchain.sh" bin):$PATH"
export PATH
# Node.js's own builds trust only the certificate authorities they carry; Debian's trusts the
# system's store, as every other program does (a machine's own authority included). So does ours.
NODE_OPTIONS="--use-system-ca${NODE_OPTIONS:+ $NODE_OPTIONS}"
export NODE_OPTIONS
npm run build
mkdir -p "$build"
rm -rf "$build/webdist"
cp -r "$web/dist" "$build/webdist"
cmake -S "$root" -B "$build" -G Ninja -DVORBY_BENCH=OFF -DVORBY_WEB_TREE="$build/webdist" >/dev/null
ninja -C "$build" -j2 vorby
