#!/usr/bin/env bash
# Rewrites tests/golden/*.txt from the current build after an intended change
# of a converter, the writer or vrkinfo; review the diff before committing.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(bash "$src/scripts/build.sh" --tests golden_test)
TOVRK_UPDATE_GOLDEN=1 ctest --test-dir "$build" -R '^Corpus/Golden\.' --output-on-failure
git -C "$src" status --short -- tests/golden
