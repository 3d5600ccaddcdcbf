#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a given time.
#
#   fuzz/run.sh [-t SECONDS] [-n RUNS] [-l MAX_LEN] [TARGET...]
#
# With -n, each target stops after RUNS executions, or after SECONDS when it
# has not reached them by then.
# MAX_LEN defaults to 64 KiB (192 KiB for fuzz_med and fuzz_convert).
# Default: every target (fuzz_convert, fuzz_<format> for each converter,
# fuzz_scan) for 600 s each, one after the other, at the lowest priority. Findings go to $FUZZ_WORK_DIR/<target>/artifacts/ (default
# build-fuzz-clang/fuzz-work); replay one with the target itself or with
# <target>_replay from a gcc build configured with -DTOVRK_FUZZ=ON.
# The log of each run is $FUZZ_WORK_DIR/<target>/run.log.
set -u
source "$(dirname "$0")/common.sh"

seconds=600
max_len=
runs=()

while getopts "t:n:l:" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    n) runs=(-runs="$OPTARG") ;;
    l) max_len=$OPTARG ;;
    *) echo "usage: $0 [-t SECONDS] [-n RUNS] [-l MAX_LEN] [TARGET...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

fuzz_build "$@" || exit 1

status=0
for target in "${TARGETS[@]}"; do
  mkdir -p "$WORK_DIR/$target"
  log=$WORK_DIR/$target/run.log
  echo "== $target: ${seconds}s, log $log"
  # Headers, tables and patterns lie in the first 64 KiB of most modules;
  # MED keeps its blocks anywhere, often behind the sample data.
  len=$max_len
  [ -z "$len" ] && case $target in fuzz_med|fuzz_convert) len=196608 ;; *) len=65536 ;; esac
  fuzz_run "$target" -max_total_time="$seconds" "${runs[@]}" -max_len="$len" >"$log" 2>&1
  rc=$?
  grep -aE '^(stat::number_of_executed_units|stat::peak_rss_mb|stat::new_units_added)' "$log"
  grep -aE '^#[0-9]+.*(DONE|cov:)' "$log" | tail -1
  if [ $rc -ne 0 ]; then
    echo "!! $target: finding (status $rc), see $log and $WORK_DIR/$target/artifacts/"
    grep -aE '^(FINDING|==[0-9]+==ERROR|SUMMARY)' "$log" | head -5
    status=1
  fi
done
exit $status
