#!/usr/bin/env bash
# A short run of every fuzz target, for CI: builds them with clang and runs
# each for SMOKE_SECONDS (default 15) on the corpus seeds. Exits non-zero on
# the first finding, with the input saved under the work directory.
set -u
source "$(dirname "$0")/common.sh"

seconds=${SMOKE_SECONDS:-15}
fuzz_build || exit 1

for target in "${TARGETS[@]}"; do
  mkdir -p "$WORK_DIR/$target"
  log=$WORK_DIR/$target/smoke.log
  if ! fuzz_run "$target" -max_total_time="$seconds" -max_len=65536 >"$log" 2>&1; then
    echo "FAIL $target (log $log)"
    grep -aE '^(FINDING|==[0-9]+==ERROR|SUMMARY)' "$log" | head -5
    exit 1
  fi
  echo "ok   $target $(grep -aE '^stat::number_of_executed_units' "$log" | awk '{print $2}') runs"
done
