#!/usr/bin/env bash
# Start-up cost of the three ways the programs can be linked (TOVRK_LINK):
# "runtime" (libstdc++ and libgcc inside the program, the C library shared;
# the default), "static" (everything inside) and "shared" (nothing inside).
# Each is built into its own directory, then converts the bundled example
# module (a few KiB) RUNS times, one process at a time, beside `cp` of the
# same file as the reference. Prints the median wall time of one run, its
# ratio to cp's, and, when valgrind is there, the instructions one run
# executes (loader included), which do not depend on the machine's load.
#
#   bash bench/startup_bench.sh [RUNS]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-400}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
module=$src/examples/tune.mod

for link in runtime static shared; do
  cmake -S "$src" -B "$work/$link" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVRK_TESTS=OFF \
    -DTOVRK_LINK=$link >/dev/null
  cmake --build "$work/$link" --target tovrk >/dev/null
done

# median_ms CMD...: the median wall time of RUNS runs of CMD, in ms.
median_ms() {
  python3 - "$runs" "$@" <<'PY'
import os, statistics, subprocess, sys, time
runs, cmd = int(sys.argv[1]), sys.argv[2:]
times = []
for _ in range(runs):
    t = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    times.append(time.perf_counter() - t)
print(f"{statistics.median(times) * 1000:.3f}")
PY
}

ref=$(median_ms cp "$module" "$work/copy.mod")
printf '%-8s %10s %8s %14s\n' link "ms/run" "x cp" instructions
printf '%-8s %10s %8s %14s\n' cp "$ref" 1.00 -
for link in runtime static shared; do
  exe=$work/$link/tovrk
  ms=$(median_ms "$exe" "$module" "$work/out-$link.vrk")
  ratio=$(python3 -c "print(f'{$ms / $ref:.2f}')")
  count=-
  if command -v valgrind >/dev/null; then
    count=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$exe" "$module" \
              "$work/cg-$link.vrk" 2>&1 >/dev/null | sed -n 's/.*refs: *//p')
  fi
  printf '%-8s %10s %8s %14s\n' "$link" "$ms" "$ratio" "$count"
done
