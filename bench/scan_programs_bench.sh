#!/usr/bin/env bash
# tunesift --check on real program files against `cat` of the same bytes.
# The file is the executables and libraries of this machine (/usr/bin,
# /usr/lib/x86_64-linux-gnu: regular ELF files in byte order of their
# names) repeated to SIZE_MIB, in the page cache. `cat FILE > /dev/null` and
# `tunesift --check FILE > /dev/null` run in turns (A B A B ...), so that a
# drift of the machine's speed touches both alike; prints the median wall
# time of each and the median of the pairwise ratios.
#
#   bash bench/scan_programs_bench.sh [TUNESIFT] [SIZE_MIB] [ROUNDS]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
tunesift=${1:-}
size_mib=${2:-1024}
rounds=${3:-7}
if [[ -z "$tunesift" ]]; then
  tunesift=$(bash "$src/scripts/build.sh" tunesift)/tunesift
fi
file=${TMPDIR:-/tmp}/tunesift_programs_${size_mib}.bin

python3 - "$file" "$size_mib" <<'PY'
import os, sys
path, size = sys.argv[1], int(sys.argv[2]) << 20
if os.path.exists(path) and os.path.getsize(path) == size:
    sys.exit(0)
programs = []
for folder in ("/usr/bin", "/usr/lib/x86_64-linux-gnu"):
    for name in sorted(os.listdir(folder)):
        p = os.path.join(folder, name)
        if os.path.islink(p) or not os.path.isfile(p):
            continue
        with open(p, "rb") as f:
            if f.read(4) == b"\x7fELF":
                programs.append(p)
if not programs:
    sys.exit("no programs found")
tmp = path + ".part"
with open(tmp, "wb") as out:
    written = 0
    while written < size:
        for p in programs:
            data = open(p, "rb").read()[: size - written]
            out.write(data)
            written += len(data)
            if written == size:
                break
os.replace(tmp, path)
PY

python3 - "$tunesift" "$file" "$rounds" <<'PY'
import statistics, subprocess, sys, time
tunesift, path, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
def timed(cmd):
    t = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - t
cat = ["cat", path]
scan = [tunesift, "--check", path]
timed(cat); timed(scan)  # the file into the page cache, the program warm
cats, scans, ratios = [], [], []
for _ in range(rounds):
    c = timed(cat)
    s = timed(scan)
    cats.append(c); scans.append(s); ratios.append(s / c)
finds = subprocess.run(scan, capture_output=True, text=True).stdout.count("\n") - 4
print(f"{path}: programs of this machine, {rounds} rounds")
print(f"cat             median {statistics.median(cats):.3f} s")
print(f"tunesift --check median {statistics.median(scans):.3f} s  ({finds} finds)")
print(f"tunesift --check / cat: median {statistics.median(ratios):.2f} "
      f"(min {min(ratios):.2f}, max {max(ratios):.2f})")
PY
