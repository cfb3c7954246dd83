#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit and
# integration tests, the web UI's tests, and the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
#   VORBY_SKIP_SANITIZE=1  skip the sanitizer build (quicker local runs)
#   VORBY_SKIP_FUZZ=1      skip the fuzz targets' pass over their seed corpora
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh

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
  # The end-to-end runs of the real Claude Code are left to the normal build.
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j2 --timeout 600 -LE e2e
fi

if [ "${VORBY_SKIP_FUZZ:-0}" != "1" ]; then
  echo "test: fuzz targets over their corpora"
  # Every seed and every input that once crashed, run once through its parser
  # (seconds); the long fuzzing is scripts/fuzz.sh SECONDS.
  scripts/fuzz.sh 0
fi
echo "test: all passed"
