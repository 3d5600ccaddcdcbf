#!/usr/bin/env bash
# Builds tovrk and vrkinfo only, converts the bundled example module and shows
# the VRK file it made. Nothing is written into the source tree.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
bash "$src/scripts/deps.sh" --build
start=$SECONDS
build=$(bash "$src/scripts/build.sh" tovrk vrkinfo)
echo "(built tovrk and vrkinfo in $((SECONDS - start)) s)"
out=$(mktemp -d)
"$build/tovrk" "$src/examples/tune.mod" "$out/tune.vrk"
"$build/vrkinfo" --patterns "$out/tune.vrk" | head -n 60
echo "(the converted file is $out/tune.vrk)"
