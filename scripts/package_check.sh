#!/usr/bin/env bash
# Checks what a packager relies on, in a temporary directory:
#  1. with the tests' libraries (GoogleTest, libxmp, nlohmann-json) hidden
#     from CMake, the plain `cmake -S . -B build && cmake --build build`
#     builds the four programs and no test, and says so; asking for the
#     tests then (-DTOVRK_TESTS=ON) stops the configuration;
#  2. a build with clang and -fsanitize=address,undefined passed the usual
#     way converts a corpus module cleanly;
#  3. `cmake --install` puts the four programs and their manual pages under
#     the prefix, and every manual page renders without a warning;
#  4. `cpack -G DEB` makes a package whose contents are listed, which
#     depends on the sound libraries vrkplay links, and which installs into
#     an empty root.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
corpus=${TOVRK_CORPUS_DIR:-$src/../shared/corpus}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=$(nproc)
programs=(tovrk tunesift vrkinfo vrkplay)
say() { printf '== %s\n' "$*"; }

say "plain build without the tests' libraries"
# pkg-config sees every library but libxmp; CMake finds no GoogleTest and
# no nlohmann-json.
mkdir "$work/pc"
for dir in $(pkg-config --variable pc_path pkg-config | tr : ' '); do
  for pc in "$dir"/*.pc; do
    [[ -e $pc && $(basename "$pc") != libxmp.pc && ! -e $work/pc/$(basename "$pc") ]] || continue
    ln -s "$pc" "$work/pc/"
  done
done
hide=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON)
PKG_CONFIG_LIBDIR="$work/pc" cmake -S "$src" -B "$work/plain" "${hide[@]}" >"$work/plain.log"
grep -q "Tests not built" "$work/plain.log"
cmake --build "$work/plain" -j "$jobs" >/dev/null
for p in "${programs[@]}"; do "$work/plain/$p" --version >/dev/null; done
if [ -d "$work/plain/tests" ]; then
  echo "the plain build built tests" >&2
  exit 1
fi
if PKG_CONFIG_LIBDIR="$work/pc" cmake -S "$src" -B "$work/required" "${hide[@]}" \
     -DTOVRK_TESTS=ON >/dev/null 2>&1; then
  echo "configuring with -DTOVRK_TESTS=ON and no GoogleTest did not fail" >&2
  exit 1
fi
echo "ok: four programs built; tests skipped with a message; -DTOVRK_TESTS=ON fails without them"

say "AddressSanitizer and UndefinedBehaviorSanitizer build"
CXX=clang++ cmake -S "$src" -B "$work/asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined" \
  -DTOVRK_TESTS=OFF >/dev/null
cmake --build "$work/asan" -j "$jobs" --target tovrk >/dev/null
"$work/asan/tovrk" "$corpus/s3m/inspiration.s3m" "$work/asan.vrk" >/dev/null
"$work/plain/vrkinfo" "$work/asan.vrk" >/dev/null
echo "ok: the sanitized tovrk converted s3m/inspiration.s3m into a valid VRK file"

say "cmake --install"
cmake --install "$work/plain" --prefix "$work/prefix" >/dev/null
for p in "${programs[@]}"; do
  test -x "$work/prefix/bin/$p"
  test -f "$work/prefix/share/man/man1/$p.1"
done
(cd "$work/prefix" && find . -type f | sort)
for page in "$work"/prefix/share/man/man1/*.1; do
  mandoc -T lint -W warning "$page"
done
echo "ok: four programs and four manual pages installed; mandoc finds nothing to warn about"

say "cpack -G DEB"
(cd "$work/plain" && cpack -G DEB >/dev/null)
deb=$(ls "$work"/plain/*.deb)
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Architecture\|Depends\|Section\):/ &/p'
depends=$(dpkg-deb --field "$deb" Depends)
for lib in libportaudio2 libsndfile1; do
  [[ $depends == *"$lib"* ]] || { echo "the package does not depend on $lib: $depends" >&2; exit 1; }
done
dpkg-deb --contents "$deb"
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-not-root --force-depends --force-script-chrootless \
  --log=/dev/null --install "$deb" >/dev/null 2>&1
dpkg --root="$root" --list tovrk | tail -n 1
for p in "${programs[@]}"; do "$root/usr/bin/$p" --version >/dev/null; done
echo "ok: the package installs into an empty root and its programs run"
