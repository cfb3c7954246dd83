#!/usr/bin/env bash
# Quick start: installs what is missing, builds, puts `vorby` on the PATH (scripts/link-vorby.sh)
# and runs `vorby serve` on 127.0.0.1:7699 (arguments are passed on to serve).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Only the executable: the tests and benchmarks would cost a first run most of
# its build time, and a build tree configured with them stays as it was.
BUILD_TARGETS=vorby scripts/build.sh
scripts/link-vorby.sh build/vorby
exec build/vorby serve "$@"
