#!/usr/bin/env bash
# Keeps the datapath libraries and the hub free of the device's side: what each may not
# include, checked over its sources and headers (not its tests, nor the test
# helpers under testing/, which may drive the device side). Needs no build;
# CMake runs it when it configures, and scripts/test.sh runs it too.
#   scripts/check-layers.sh [source root]   (default: the repository)
set -euo pipefail
root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}

# What no datapath library may include: the device's side and the parsers it
# links for transcripts.
device_side='mesh/|transcript/|sessions/|api/|simdjson|re2/'
# Each library, and what it may not include beside the device's side: the
# layers above it.
declare -A above=(
  [wireguard]='netstack/|wstunnel/|https/'
  [netstack]='wstunnel/|https/'
  [https]='wireguard/|netstack/|wstunnel/'
  [wstunnel]='netstack/'
)

# The hub serves devices and renders their transcripts, but shares with the
# device only the libraries above and what travels between them: never the
# device's own code.
hub_forbidden='mesh/|sessions/|api/|tmux/|cli/'

status=0
for lib in wireguard netstack https wstunnel hub; do
  dir="$root/src/$lib"
  [ -d "$dir" ] || continue
  forbidden="${device_side}|${above[$lib]:-}"
  [ "$lib" = hub ] && forbidden=$hub_forbidden
  pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<](${forbidden})"
  while IFS= read -r hit; do
    echo "check-layers: src/$lib may not include that: ${hit#"$root/"}" >&2
    status=1
  done < <(find "$dir" -path "$dir/testing" -prune -o -type f \( -name '*.h' -o -name '*.cpp' \) \
             ! -name '*_test.cpp' -print0 | sort -z | xargs -0 -r grep -HnE "$pattern" || true)
done
exit "$status"
