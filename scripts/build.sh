#!/usr/bin/env bash
# Configures and builds the project outside the source tree; prints the build
# directory. TOVRK_BUILD overrides where. With target names, builds only those
# (and what they need); without, everything, tests included.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${TOVRK_BUILD:-${TMPDIR:-/tmp}/tovrk-build-$(printf '%s' "$src" | cksum | cut -d' ' -f1)}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$build" -j "$(nproc)" "${targets[@]}" >&2
echo "$build"
