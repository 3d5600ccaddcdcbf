#!/usr/bin/env bash
# tovrk -r over a folder of many small modules, one input at a time (-j 1)
# against two at a time (-j 2), in turns (A B A B ...), so that a drift of
# the machine's speed touches both alike. Prints the median wall time of
# each and the median of the pairwise ratios; checks that both runs end with
# the exact count and name the one module that fails, and that both write
# the same files.
#
#   bash bench/collection_bench.sh [TOVRK] [MODULES] [ROUNDS]
#
# The figure means something only with two processors free for the run.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
tovrk=${1:-}
count=${2:-10000}
rounds=${3:-5}
if [[ -z "$tovrk" ]]; then
  tovrk=$(bash "$src/scripts/build.sh" tovrk)/tovrk
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Small 4-channel modules, each of its own notes and sample bytes, spread
# over 100 folders; one has a pattern that reaches past its end.
python3 - "$work/in" "$count" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(27)
periods = [856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453, 428]
for i in range(count):
    folder = os.path.join(root, f"set{i % 100:02d}")
    os.makedirs(folder, exist_ok=True)
    mod = bytearray(1084)
    mod[0:20] = f"tune {i}".encode().ljust(20, b"\0")
    for s in range(4):
        at = 20 + 30 * s
        mod[at + 22:at + 24] = (512).to_bytes(2, "big")   # length in words
        mod[at + 25] = 64                                 # volume
    mod[950] = 2
    mod[952:954] = bytes([0, 1])
    mod[1080:1084] = b"M.K."
    for _ in range(2 * 64 * 4):
        if rng.random() < 0.4:
            p = rng.choice(periods)
            s = rng.randrange(1, 5)
            mod += bytes([(s & 0x10) | (p >> 8), p & 0xFF, (s & 0xF) << 4 | rng.randrange(16),
                          rng.randrange(256)])
        else:
            mod += bytes(4)
    mod += rng.randbytes(4 * 1024)
    if i == count // 2:
        mod = mod[:1084 + 100]                            # the one that fails
    with open(os.path.join(folder, f"m{i:05d}.mod"), "wb") as f:
        f.write(mod)
PY
broken=$(python3 -c "print(f'set{$count // 2 % 100:02d}/m{$count // 2:05d}.mod')")

python3 - "$tovrk" "$work" "$count" "$rounds" "$broken" <<'PY'
import os, shutil, statistics, subprocess, sys, time
tovrk, work, count, rounds, broken = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
expected_tail = (f"Files converted: {count - 1}, failed: 1\n"
                 f"Failed: {work}/in/{broken}\n")
def run(jobs):
    out = os.path.join(work, f"out{jobs}")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    t = time.perf_counter()
    r = subprocess.run([tovrk, "-r", "-j", str(jobs), "-t", out, os.path.join(work, "in")],
                       capture_output=True, text=True)
    elapsed = time.perf_counter() - t
    if r.returncode != 1 or not r.stdout.endswith(expected_tail):
        sys.exit(f"-j {jobs}: unexpected end of the run (status {r.returncode}):\n" + r.stdout[-300:])
    if r.stderr.count("\n") != 1 or broken not in r.stderr:
        sys.exit(f"-j {jobs}: unexpected error lines:\n{r.stderr[:300]}")
    return elapsed, r.stdout
one, two, ratios = [], [], []
run(1); run(2)  # warm the page cache
for _ in range(rounds):
    a, out_a = run(1)
    b, out_b = run(2)
    one.append(a); two.append(b); ratios.append(a / b)
    if out_a != out_b:
        sys.exit("-j 1 and -j 2 printed different lines")
same = subprocess.run(["diff", "-r", "-q", os.path.join(work, "out1"), os.path.join(work, "out2")])
if same.returncode != 0:
    sys.exit("-j 1 and -j 2 wrote different files")
print(f"{count} modules, {rounds} rounds, {os.cpu_count()} processors")
print(f"-j 1  median {statistics.median(one):.3f} s  (min {min(one):.3f}, max {max(one):.3f})")
print(f"-j 2  median {statistics.median(two):.3f} s  (min {min(two):.3f}, max {max(two):.3f})")
print(f"speed-up -j 2 over -j 1: median {statistics.median(ratios):.2f}x "
      f"(min {min(ratios):.2f}, max {max(ratios):.2f})")
print("summary exact, the failing module named, the same lines and files at -j 1 and -j 2")
PY
