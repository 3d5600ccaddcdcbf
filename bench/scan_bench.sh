#!/usr/bin/env bash
# Times tunesift on a large file, in its plain and its checked mode, against
# `cat FILE > /dev/null` and a fixed-string grep for the plain mode's
# signatures, all with the file in the page cache.
#
#   bench/scan_bench.sh [BUILD_DIR] [SIZE_MIB] [MODULES]
#
# The file (/tmp/tunesift_bench_<SIZE>.bin, kept for later runs) is generated
# data (random bytes, text, zero runs, small-valued "code") with MODULES corpus
# modules placed between the pieces. Each command runs RUNS times (default 5);
# the best wall time counts. Prints the times, the ratios against cat of the
# same run, each mode's peak RSS, whether every placed module was reported
# once by each mode, and how many other finds the checked mode made.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build-scan}"
size_mib="${2:-1024}"
modules="${3:-300}"
runs="${RUNS:-5}"
corpus="${CORPUS:-$here/../shared/corpus}"
tunesift="$build/tunesift"
file="/tmp/tunesift_bench_${size_mib}.bin"
placed="$file.placed"

[ -x "$tunesift" ] || { echo "no tunesift in $build (ninja -C $build tunesift)" >&2; exit 1; }

python3 - "$file" "$placed" "$size_mib" "$modules" "$corpus" <<'EOF'
import os, random, sys
path, placed_path, size_mib, count, corpus = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
size = size_mib << 20
if os.path.exists(path) and os.path.getsize(path) == size and os.path.exists(placed_path):
    sys.exit(0)
rng = random.Random(1994)
mods = []
sigs = {b"M.K.", b"M!K!", b"FLT4", b"4CHN", b"5CHN", b"6CHN", b"7CHN", b"8CHN", b"16CH", b"32CH", b"FLT8", b"OCTA"}
for folder, kind in (("mod", "MOD"), ("s3m", "S3M"), ("mtm", "MTM"), ("stm", "STM"), ("other", "STX")):
    d = os.path.join(corpus, folder)
    for name in sorted(os.listdir(d)):
        data = open(os.path.join(d, name), "rb").read()
        if kind == "MOD" and data[1080:1084] not in sigs: continue
        if kind == "S3M" and not name.endswith(".s3m"): continue
        if kind == "STX" and not name.endswith(".stx"): continue
        if len(data) > 400000: continue
        mods.append((kind, data))
text = (b"The quick brown fox jumps over the lazy dog; error: cannot open file %s\n"
        b"Copyright (c) 1994 by the team. Press any key to continue...\n") * 64
low6 = bytes(b & 0x3F for b in range(256))
placed = []
with open(path, "wb") as out:
    written = 0
    gap = size // (count + 1)
    for i in range(count + 1):
        end = min(size, written + gap) if i < count else size
        while written < end:
            n = min(end - written, rng.randint(4096, 1 << 20))
            kind = rng.random()
            if kind < 0.5:
                piece = os.urandom(n)
            elif kind < 0.7:
                piece = (text * (n // len(text) + 1))[:n]
            elif kind < 0.8:
                piece = bytes(n)
            else:
                piece = os.urandom(n).translate(low6)
            out.write(piece)
            written += n
        if i < count and written < size:
            kind, data = mods[rng.randrange(len(mods))]
            data = data[: size - written]
            offset = written
            out.write(data)
            written += len(data)
            if len(data) > 1100:
                placed.append((offset, kind))
with open(placed_path, "w") as f:
    for offset, kind in placed:
        f.write(f"{offset} {kind}\n")
EOF

signatures=(M.K. 'M!K!' FLT4 4CHN 5CHN 6CHN 7CHN 8CHN 16CH 32CH FLT8 OCTA MTM SCRM '!Scream!')
grep_args=()
for s in "${signatures[@]}"; do grep_args+=(-e "$s"); done

python3 - "$file" "$placed" "$runs" "$tunesift" "${grep_args[@]}" <<'EOF'
import os, subprocess, sys, time
path, placed_path, runs, tunesift = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
grep_args = sys.argv[5:]
commands = {
    "cat": ["cat", path],
    "tunesift": [tunesift, path],
    "tunesift --check": [tunesift, "--check", path],
    "grep -c -a -F": ["grep", "-c", "-a", "-F", *grep_args, path],
}
def run(argv):
    start = time.perf_counter()
    p = subprocess.run(argv, stdout=subprocess.PIPE if argv[0] != "cat" else subprocess.DEVNULL,
                       stdin=subprocess.DEVNULL)
    return time.perf_counter() - start, p.stdout
# Warm the page cache.
for _ in range(2):
    subprocess.run(["cat", path], stdout=subprocess.DEVNULL)
best = {name: float("inf") for name in commands}
output = b""
for _ in range(runs):
    for name, argv in commands.items():
        t, out = run(argv)
        best[name] = min(best[name], t)
        if name == "tunesift":
            output = out
# Peak memory of each mode (KiB).
def peak(argv):
    p = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    return int(p.stderr.decode().strip().splitlines()[-1])
plain_rss = peak([tunesift, path])
checked_rss = peak([tunesift, "--check", path])

lines = output.decode("latin-1").splitlines()[3:]
found = {}
for line in lines:
    parts = line[34:].split()
    if len(parts) == 2:
        found.setdefault((int(parts[0]), parts[1]), 0)
        found[(int(parts[0]), parts[1])] += 1
placed = [tuple(l.split()) for l in open(placed_path)]
missing = [p for p in placed if found.get((int(p[0]), p[1]), 0) != 1]

# The checked mode's finds, read from its JSON lines.
import json
checked = subprocess.run([tunesift, "--json", path], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL).stdout
finds = [json.loads(l) for l in checked.decode().splitlines()]
by_offset = {}
for f in finds:
    by_offset[f["offset"]] = by_offset.get(f["offset"], 0) + 1
checked_missing = [p for p in placed if by_offset.get(int(p[0]), 0) != 1]
placed_offsets = {int(p[0]) for p in placed}
others = [f for f in finds if f["offset"] not in placed_offsets]

size_mib = os.path.getsize(path) / (1 << 20)
print(f"file: {path} ({size_mib:.0f} MiB, {len(placed)} modules placed, {len(lines) - 1} report lines)")
for name in commands:
    print(f"  {name:18s} {best[name]:7.3f} s  ({size_mib / best[name] / 1024:5.2f} GiB/s)")
print(f"  tunesift / cat            {best['tunesift'] / best['cat']:5.2f}")
print(f"  tunesift --check / cat    {best['tunesift --check'] / best['cat']:5.2f}")
print(f"  tunesift / grep -c -a -F  {best['tunesift'] / best['grep -c -a -F']:5.2f}")
print(f"  tunesift peak RSS         {plain_rss / 1024:5.1f} MiB")
print(f"  tunesift --check peak RSS {checked_rss / 1024:5.1f} MiB")
print(f"  placed modules not reported exactly once: {len(missing)} (plain), {len(checked_missing)} (checked)")
print(f"  checked finds besides the placed modules: {len(others)}")
for f in others[:10]:
    print(f"    {f}")
print(f"  last line: {lines[-1] if lines else ''}")
EOF
