#!/usr/bin/env bash
# Builds the libFuzzer targets of the parsers (build-fuzz, clang-16, address and
# undefined-behaviour sanitizers) and runs each one for SECONDS (default 60)
# with its seed corpus in fuzz/corpus/<target>. Inputs that find new paths go
# to build-fuzz/corpus/<target>, crashes to build-fuzz/crashes/; the repository's
# corpus is only read. Prints each target's executions and any crash file.
#   scripts/fuzz.sh [SECONDS]   SECONDS 0: every seed once (the test command's check)
#   VORBY_FUZZ_TARGETS="flags multipart"   only these targets
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-60}"
dir=build-fuzz

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_C_COMPILER=clang-16 \
  -DVORBY_FUZZ=ON -DVORBY_TESTS=OFF -DVORBY_BENCH=OFF >/dev/null
# CMAKE_BUILD_PARALLEL_LEVEL limits this build as it limits the others (ninja alone would run
# a compiler per core, and two more).
ninja -C "$dir" ${CMAKE_BUILD_PARALLEL_LEVEL:+-j "$CMAKE_BUILD_PARALLEL_LEVEL"} fuzz

targets=(${VORBY_FUZZ_TARGETS:-$(ls fuzz/corpus)})
if [ "$secs" = "0" ]; then
  regex="^fuzz_($(IFS='|'; echo "${targets[*]}"))\$"
  ctest --test-dir "$dir" --output-on-failure --timeout 300 -R "$regex"
  exit 0
fi

mkdir -p "$dir/crashes"
failed=0
for t in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$t"
  log="$dir/fuzz-$t.log"
  start=$SECONDS
  # -timeout: one input taking 10 s is a hang worth a crash file.
  if "$dir/fuzz/${t}_fuzz" -max_total_time="$secs" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$dir/crashes/$t-" "$dir/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1; then
    status=ok
  else
    status=FAILED
    failed=1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "fuzz: $t: $status, $((SECONDS - start)) s, ${execs:-?} executions, log $log"
  if [ "$status" != ok ]; then
    grep -E "property broken|ERROR:|SUMMARY:|Test unit written" "$log" | sed 's/^/  /' || true
  fi
done
ls "$dir/crashes"/* 2>/dev/null | sed 's/^/fuzz: crash file /' || true
exit $failed
