#!/usr/bin/env bash
# Builds hostile inputs for the unpacking layer and runs bench/unpack_list,
# tovrk -t and tunesift --check on each, printing the peak RSS, the time,
# the exit status and the lines each printed (warnings and errors, and the
# last line of standard output; a line printed many times once, with its
# count).
#
#   bench/unpack_hostile.sh [BUILD_DIR] [WORK_DIR]
#
# The files (made in WORK_DIR, default /tmp/unpack_hostile, and kept for
# later runs): a zip of 4 GiB of zeros; zips nested in zips, sixteen of those
# in each of two levels; a data file with a zlib stream of zeros at an odd
# offset that is cut before its end, and an lzma stream without a size or an
# end mark; damaged and cut xz files; a zip of a million empty members.
# Needs zip, bc and python3.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
work="${2:-/tmp/unpack_hostile}"
list="$build/unpack_list"
for p in unpack_list tovrk tunesift; do
  [ -x "$build/$p" ] || { echo "no $p in $build (ninja -C $build $p)" >&2; exit 1; }
done
mkdir -p "$work"
cd "$work"

if [ ! -f bomb.zip ]; then
  head -c 4G /dev/zero | zip -q -9 bomb.zip -
fi
if [ ! -f nested.zip ]; then
  rm -rf n1 n2 && mkdir n1 n2
  for i in $(seq -w 1 16); do cp bomb.zip "n1/$i.zip"; done
  (cd n1 && zip -q -9 ../level1.zip ./*.zip)
  for i in $(seq -w 1 16); do cp level1.zip "n2/$i.zip"; done
  (cd n2 && zip -q -9 ../nested.zip ./*.zip)
  rm -rf n1 n2 level1.zip
fi
python3 - <<'PY'
import lzma, os, struct, zlib
if not os.path.exists("endless.dat"):
    z = zlib.compressobj(9)
    with open("endless.dat", "wb") as f:
        f.write(os.urandom(4097))
        chunk = bytes(1 << 20)
        for _ in range(8 << 10):          # 8 GiB of zeros
            f.write(z.compress(chunk))
        f.write(z.flush(zlib.Z_SYNC_FLUSH))  # no end: the stream just stops
        f.write(os.urandom(1001))
        # An lzma stream with an unknown size and no end mark.
        lz = lzma.LZMACompressor(format=lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 20}])
        f.write(bytes([0x5D]) + struct.pack("<I", 1 << 20) + b"\xff" * 8)
        for _ in range(1024):
            f.write(lz.compress(chunk))
        f.write(lz.flush()[:-16])
if not os.path.exists("damaged.xz"):
    data = lzma.compress(os.urandom(1 << 20) + bytes(4 << 20))
    damaged = bytearray(data)
    for i in range(len(data) // 2, len(data) // 2 + 64):
        damaged[i] ^= 0x55
    open("damaged.xz", "wb").write(damaged)
    open("cut.xz", "wb").write(data[: len(data) // 3])
if not os.path.exists("million.zip"):
    # One million empty stored members, written directly.
    local, central = [], []
    offset = 0
    with open("million.zip", "wb") as f:
        for i in range(1000000):
            name = b"m%07d" % i
            header = struct.pack("<IHHHHHIIIHH", 0x04034B50, 10, 0, 0, 0, 0, 0, 0, 0, len(name), 0) + name
            central.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 10, 0, 0, 0, 0, 0, 0, 0,
                                       len(name), 0, 0, 0, 0, 0, offset) + name)
            f.write(header)
            offset += len(header)
        directory = b"".join(central)
        f.write(directory)
        f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, len(directory), offset, 0))
PY

# run LABEL COMMAND...: the command's peak RSS, time, status and lines.
run() {
  local what=$1
  shift
  local log
  log=$(mktemp)
  local status=0
  /usr/bin/time -f "%M %e" -o "$log.time" "$@" >"$log.out" 2>"$log" || status=$?
  read -r rss seconds < <(tail -n 1 "$log.time")
  printf '%-44s %6.1f MiB  %6.2f s  status %d  %d lines out\n' "$what" "$(echo "$rss / 1024" | bc -l)" \
    "$seconds" "$status" "$(wc -l <"$log.out")"
  { cat "$log"; tail -n 1 "$log.out"; } | sed 's/  */ /g' | sort | uniq -c | sort -rn | head -6 |
    awk '{ n = $1; sub(/^ *[0-9]+ /, ""); print "      " (n > 1 ? "(" n " times) " : "") $0 }'
  rm -f "$log" "$log.out" "$log.time"
}

printf 'file sizes: %s\n' "$(ls -l bomb.zip nested.zip endless.dat damaged.xz cut.xz million.zip | awk '{printf "%s %d KiB; ", $NF, $5 / 1024}')"
for program in list tovrk tunesift; do
  for file in bomb.zip nested.zip endless.dat damaged.xz cut.xz million.zip; do
    case $program in
      list)
        streams=""
        [ "$file" = endless.dat ] && streams=--streams
        run "unpack_list $streams $file" "$list" $streams "$file"
        ;;
      tovrk)
        rm -rf out && mkdir out
        run "tovrk -t out $file" "$build/tovrk" -t out "$file"
        ;;
      tunesift)
        run "tunesift --check $file" "$build/tunesift" --check "$file"
        ;;
    esac
  done
done
rm -rf out
