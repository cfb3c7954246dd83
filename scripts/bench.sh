#!/usr/bin/env bash
# Runs the benchmarks against a release build. Not part of the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build} scripts/build.sh >/dev/null
echo "== vorby serve start-up and idle memory"
python3 bench/serve_startup.py "${BUILD_DIR:-build}/vorby" 20
echo "== detectState on each captured Claude Code screen"
"${BUILD_DIR:-build}/bench/screen_bench"
