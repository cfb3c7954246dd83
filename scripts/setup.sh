#!/usr/bin/env bash
# Installs every Debian package that building, testing and running vorby need, and the
# project's Node.js for the web UI (scripts/node-toolchain.sh). Idempotent: packages already
# present are skipped, `apt-get update` runs at most once, only when something is missing, and
# the Node.js is fetched once. Run as root (or as a user with sudo) on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

pkgs=(
  # build
  build-essential cmake ninja-build pkg-config git ca-certificates ccache
  # libraries
  libboost1.81-dev libssl-dev libsimdjson-dev nlohmann-json3-dev libre2-dev libfmt-dev
  libsodium-dev libarchive-dev libsqlite3-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 curl
  # the real WireGuard peer of the interoperability tests, in a network namespace; nftables
  # drops packets for the tunnel benchmark's lossy runs
  wireguard-go wireguard-tools iproute2 iputils-ping nftables
  # the test hub makes its certificate authority and certificates with the openssl command
  openssl
  # fuzzing: the parsers' libFuzzer targets build with clang, its sanitizer and fuzzer runtimes
  clang-16 libfuzzer-16-dev libclang-rt-16-dev
  # run time: tmux drives every session, ps finds Claude Code processes
  tmux procps
)
# The web UI is built with the project's own Node.js and npm (scripts/node-toolchain.sh),
# fetched once from the npm registry; fetching them needs an npm client, Debian's when the
# machine has none.
if ! scripts/node-toolchain.sh installed && ! command -v npm >/dev/null 2>&1; then pkgs+=(npm); fi
# Browser tests drive Debian's Chromium.
if [ "${VORBY_SETUP_BROWSER:-1}" = "1" ]; then pkgs+=(chromium); fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
else
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -f web/package.json ]; then scripts/node-toolchain.sh install; fi
