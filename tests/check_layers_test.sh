#!/usr/bin/env bash
# scripts/check-layers.sh: the repository passes, and a tree with a datapath
# library that includes what it may not fails, naming the file and line.
set -euo pipefail
repo=$1
check="$repo/scripts/check-layers.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$check" "$repo"

mkdir -p "$tmp/src/wstunnel/testing" "$tmp/src/wireguard" "$tmp/src/https"
printf '#include "wstunnel/ws_frame.h"\n#include "https/client.h"\n#include "wireguard/bind.h"\n' \
  >"$tmp/src/wstunnel/ok.h"
printf '#include "mesh/testing/test_hub.h"\n' >"$tmp/src/wstunnel/ok_test.cpp"
printf '#include "mesh/state.h"\n' >"$tmp/src/wstunnel/testing/helper.h"
"$check" "$tmp"

fails() {  # the tree fails with exactly this message
  local want=$1 got
  if got=$("$check" "$tmp" 2>&1); then
    echo "FAIL: passed, want: $want" >&2
    exit 1
  fi
  if [ "$got" != "$want" ]; then
    printf 'FAIL: got:\n%s\nwant:\n%s\n' "$got" "$want" >&2
    exit 1
  fi
}

printf '#include <vector>\n  #include "mesh/state.h"\n' >"$tmp/src/wstunnel/bad.cpp"
fails "check-layers: src/wstunnel may not include that: src/wstunnel/bad.cpp:2:  #include \"mesh/state.h\""
rm "$tmp/src/wstunnel/bad.cpp"

printf '#include <simdjson.h>\n' >"$tmp/src/wireguard/bad.h"
printf '#include "wstunnel/ws_conn.h"\n' >"$tmp/src/https/bad.h"
fails "check-layers: src/wireguard may not include that: src/wireguard/bad.h:1:#include <simdjson.h>
check-layers: src/https may not include that: src/https/bad.h:1:#include \"wstunnel/ws_conn.h\""
echo "check-layers: ok"
