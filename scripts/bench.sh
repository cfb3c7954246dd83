#!/usr/bin/env bash
# Runs the benchmarks against a release build. Not part of the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build} scripts/build.sh >/dev/null
echo "== vorby serve start-up and idle memory"
python3 bench/serve_startup.py "${BUILD_DIR:-build}/vorby" 20
echo "== terminal commands on an empty home"
python3 bench/cli_startup.py "${BUILD_DIR:-build}/vorby" 50
echo "== detectState on each captured Claude Code screen"
"${BUILD_DIR:-build}/bench/screen_bench"
# The transcript reader on a generated corpus: VORBY_CORPUS_BYTES (default 1G) in
# VORBY_CORPUS_FILES transcripts (default 2000), and one transcript of
# VORBY_BIG_BYTES (default 500M) for the first window. Kept in VORBY_CORPUS_DIR
# between runs; a smaller size gives a quick run (e.g. VORBY_CORPUS_BYTES=64M).
corpus=${VORBY_CORPUS_DIR:-/tmp/vorby-corpus}
spec="${VORBY_CORPUS_FILES:-2000} ${VORBY_CORPUS_BYTES:-1G} ${VORBY_BIG_BYTES:-500M}"
if [ "$(cat "$corpus/SPEC" 2>/dev/null)" != "$spec" ]; then
  rm -rf "$corpus"
  "${BUILD_DIR:-build}/bench/gen_corpus" --out "$corpus/projects" \
    --files "${VORBY_CORPUS_FILES:-2000}" --bytes "${VORBY_CORPUS_BYTES:-1G}"
  "${BUILD_DIR:-build}/bench/gen_corpus" --big "$corpus/big/big.jsonl" --bytes "${VORBY_BIG_BYTES:-500M}"
  echo "$spec" >"$corpus/SPEC"
fi
echo "== transcript scan, window and memory"
"${BUILD_DIR:-build}/bench/transcript_bench" --corpus "$corpus/projects" --big "$corpus/big/big.jsonl"
echo "== search and usage against grep -F -c and a plain read"
"${BUILD_DIR:-build}/bench/search_bench" --corpus "$corpus/projects"
echo "== the session watcher's CPU per live session per minute"
"${BUILD_DIR:-build}/bench/watcher_bench" --sessions 50 --seconds 60
echo "== tmux session manager: live follow delay, session list, pane map hook"
"${BUILD_DIR:-build}/bench/tmux_bench"
echo "== driving a pane: GET /state, /term throughput, keystroke echo"
"${BUILD_DIR:-build}/bench/term_bench"
echo "== the overlay's TCP/IP stack (lwIP) against the kernel's through a TUN device (needs root)"
if [ "$(id -u)" = 0 ]; then "${BUILD_DIR:-build}/bench/netstack_bench"; else echo "skipped: not root"; fi
echo "== the hub's idle tunnels: memory per tunnel, every device back after a restart"
"${BUILD_DIR:-build}/bench/hub_tunnels_bench" --devices 1000
echo "== TCP through vorby connect's overlay against wireguard-go to wireguard-go, idle memory (needs root)"
if [ "$(id -u)" = 0 ]; then python3 bench/tunnel_bench.py "${BUILD_DIR:-build}/vorby"; else echo "skipped: not root"; fi
