#!/usr/bin/env bash
# Configures and builds the project outside the source tree; prints the build
# directory. TOVRK_BUILD overrides where. With --tests the tests are
# configured and built too. With target names, builds only those (and what
# they need); without, everything configured.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${TOVRK_BUILD:-${TMPDIR:-/tmp}/tovrk-build-$(printf '%s' "$src" | cksum | cut -d' ' -f1)}
options=()
if [ "${1:-}" = "--tests" ]; then
  options+=(-DTOVRK_TESTS=ON)
  shift
fi
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$build" -j "$(nproc)" "${targets[@]}" >&2
echo "$build"
