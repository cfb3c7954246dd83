#!/usr/bin/env bash
# Quick start: installs what is missing, builds, and runs `vorby serve` on
# 127.0.0.1:7699 (arguments are passed on to serve).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
exec build/vorby serve "$@"
