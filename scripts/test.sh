#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit and
# integration tests, the web UI's tests, and the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer (with leak detection), the tests that
# share state across threads under ThreadSanitizer, and every fuzz target over its corpus.
#   VORBY_SKIP_SANITIZE=1  skip the address sanitizer build (quicker local runs)
#   VORBY_SKIP_TSAN=1      skip the thread sanitizer build
#   VORBY_SKIP_FUZZ=1      skip the fuzz targets' pass over their seed corpora
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The datapath libraries' includes, before anything is built (CMake checks them and their links
# again when it configures).
scripts/check-layers.sh
scripts/build.sh
# The web tests, and the end-to-end tests that install Claude Code with npm, run the project's
# own Node.js and npm.
PATH="$(scripts/node-toolchain.sh bin):$PATH"
export PATH
# Node.js's own builds trust only the certificate authorities they carry; Debian's trusts the
# system's store, as every other program does (a machine's own authority included). So does ours.
NODE_OPTIONS="--use-system-ca${NODE_OPTIONS:+ $NODE_OPTIONS}"
export NODE_OPTIONS
# npm keeps its compile cache in the build folder rather than in the temporary folder.
export NODE_COMPILE_CACHE="${NODE_COMPILE_CACHE:-$PWD/build/node-compile-cache}"

if [ -f web/package.json ] && [ "${VORBY_SKIP_WEB:-0}" != "1" ]; then
  echo "test: web UI"
  # A bound well above the phase's few minutes, so a test that hangs fails here, loudly, instead
  # of holding the whole run until an outer limit ends it without a word.
  (cd web && timeout -k 30 1500 npm test)
fi

echo "test: unit and integration tests"
ctest --test-dir build --output-on-failure -j2 --timeout 300

if [ "${VORBY_SKIP_SANITIZE:-0}" != "1" ]; then
  echo "test: sanitizer build"
  # Unoptimised, with line tables only: a third of the compile time of an
  # optimised sanitizer build, and the reports still name files and lines.
  VORBY_SKIP_WEB=1 BUILD_DIR=build-asan \
    CMAKE_ARGS="-DVORBY_SANITIZE=ON -DVORBY_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1" \
    scripts/build.sh
  # The end-to-end runs of the real Claude Code are left to the normal build. Leaks end a test
  # with a failure: in the test binaries, and in the vorby processes whose exit status the
  # integration tests check (a leak found at exit makes the status non-zero).
  ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp" \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j2 --timeout 600 -LE e2e
fi

if [ "${VORBY_SKIP_TSAN:-0}" != "1" ]; then
  echo "test: thread sanitizer build"
  # The test binaries whose code shares state across threads: the HTTP server, the scanner,
  # the streams and the terminal, the folder listing, the pane map under concurrent hooks, the
  # launch and takeover waits that other threads stop, the directory watcher and the process
  # runner, and the hub client: the tunnel WebSocket and its bind, the relays, the supervisor,
  # the syncer, the WireGuard device's threads and the lwIP stack; the passkeys' challenge book,
  # which every sign-in thread of the hub shares, the hub's store, limits and tunnels. The
  # integration tests are not here: they run the server as a separate process.
  tsan_tests=(http_test api_test transcript_test tmux_test sessions_test sys_test mesh_test
              wireguard_test netstack_test wstunnel_test https_test tunnel_server_test
              webauthn_test hub_test)
  cmake -S . -B build-tsan -G Ninja -DVORBY_TSAN=ON -DVORBY_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 >/dev/null
  CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}" \
    cmake --build build-tsan --target "${tsan_tests[@]}"
  # Newer kernels randomise mmap with more bits than this TSan's fixed memory layout allows
  # ("unexpected memory mapping"): without address randomisation it always fits.
  no_aslr=()
  if setarch "$(uname -m)" -R true 2>/dev/null; then no_aslr=(setarch "$(uname -m)" -R); fi
  labels=$(IFS='|'; echo "^(${tsan_tests[*]})\$")
  TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp:second_deadlock_stack=1:halt_on_error=1" \
    "${no_aslr[@]}" ctest --test-dir build-tsan --output-on-failure -j2 --timeout 600 -L "$labels"
fi

if [ "${VORBY_SKIP_FUZZ:-0}" != "1" ]; then
  echo "test: fuzz targets over their corpora"
  # Every seed and every input that once crashed, run once through its parser
  # (seconds); the long fuzzing is scripts/fuzz.sh SECONDS.
  scripts/fuzz.sh 0
fi
if [ "${VORBY_SKIP_LEFTOVERS:-0}" != "1" ]; then
  echo "test: nothing left behind"
  # The folders the tests made in /tmp and the processes they started, since this run began
  # (SECONDS ago). On a machine where others run tests too, `scripts/leftovers.sh run
  # scripts/test.sh` gives the run a folder of its own and checks exactly that instead.
  scripts/leftovers.sh "$(($(date +%s) - SECONDS))"
fi
echo "test: all passed"
