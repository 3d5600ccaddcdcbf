#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
#   deps.sh          everything the tests need
#   deps.sh --build  what building the programs needs (vrkplay: PortAudio and
#                    libsndfile; tovrk and tunesift: libarchive, zlib, liblzma,
#                    libbz2, libzstd; tunesift --json: nlohmann-json)
#   deps.sh --fuzz   the tests' packages and clang with its sanitizer runtimes
#   deps.sh --package  the tests' packages and the manual page checker
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config portaudio19-dev libsndfile1-dev)
# The unpacking layer: archives and whole-file compression through
# libarchive, streams inside other data through zlib, liblzma, libbz2 and
# libzstd (its tests make their archives and streams with the same
# libraries). The fuzz seeds add a zstd stream made with the zstd program.
unpack=(libarchive-dev zlib1g-dev liblzma-dev libbz2-dev libzstd-dev)
case "${1:-}" in
  --build) packages+=(nlohmann-json3-dev "${unpack[@]}") ;;
  --fuzz) packages+=(pkg-config libgtest-dev libxmp-dev nlohmann-json3-dev python3 clang libclang-rt-14-dev "${unpack[@]}" zstd) ;;
  --package) packages+=(pkg-config libgtest-dev libxmp-dev nlohmann-json3-dev python3 clang libclang-rt-14-dev mandoc dpkg-dev file "${unpack[@]}") ;;
  *) packages+=(pkg-config libgtest-dev libxmp-dev nlohmann-json3-dev python3 "${unpack[@]}") ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    sudo apt-get update -qq
    sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
fi
