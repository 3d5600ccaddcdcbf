#!/usr/bin/env bash
# Builds everything and runs every test. Nothing is written into the source
# tree.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
bash "$src/scripts/deps.sh"
build=$(bash "$src/scripts/build.sh" --tests)
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
