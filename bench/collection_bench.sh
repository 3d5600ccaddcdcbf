#!/usr/bin/env bash
# tovrk -r over a folder of many small modules, one input at a time (-j 1)
# against two at a time (-j 2), in turns (A B A B ...), so that a drift of
# the machine's speed touches both alike. Prints the median wall time of
# each and the median of the pairwise ratios; checks that both runs end with
# the exact count and name the one module that fails, and that both write
# the same files.
#
# Two more trees, timed the same way:
# - the same small modules copied with cp -r, all folders one after the
#   other against two halves at once: what the file system itself gains from
#   a second writer, the bound for tovrk on files this small;
# - the real modules of the corpus, copied COPIES times into one tree (about
#   1,000 inputs at 10), where converting, not the file system, takes the
#   time; -j 1 and -j 2 must print the same lines and write the same files.
#
#   [REFERENCE=OTHER_TOVRK] bash bench/collection_bench.sh [TOVRK] [MODULES] [ROUNDS] [COPIES]
#
# COPIES 0 leaves the corpus out. REFERENCE, another tovrk (an earlier
# build), is run in the same turns: its own speed-up, and TOVRK's time
# against it at -j 1 and -j 2; both must print the same lines and write the
# same files. The figures mean something only with two processors free for
# the run.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
tovrk=${1:-}
count=${2:-10000}
rounds=${3:-5}
copies=${4:-10}
corpus=$src/../shared/corpus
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

mkdir -p "$work/real"
if [[ "$copies" -gt 0 ]]; then
  if [[ ! -d "$corpus" ]]; then
    echo "no corpus at $corpus (give COPIES 0 to leave it out)" >&2
    exit 1
  fi
  for ((c = 0; c < copies; c++)); do
    mkdir "$work/real/copy$c"
    for folder in "$corpus"/*/; do cp -r "$folder" "$work/real/copy$c/"; done
  done
fi

python3 - "$tovrk" "$work" "$count" "$rounds" "$broken" "$copies" <<'PY'
import os, shutil, statistics, subprocess, sys, time
tovrk, work, count, rounds, broken, copies = (sys.argv[1], sys.argv[2], int(sys.argv[3]),
                                              int(sys.argv[4]), sys.argv[5], int(sys.argv[6]))
expected_tail = (f"Files converted: {count - 1}, failed: 1\n"
                 f"Failed: {work}/in/{broken}\n")
programs = {"this": tovrk}
if os.environ.get("REFERENCE"):
    programs["reference"] = os.environ["REFERENCE"]

def fresh(name):
    out = os.path.join(work, name)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    return out

def convert(program, tree, jobs):
    out = fresh(f"out-{tree}-{program}-{jobs}")
    t = time.perf_counter()
    r = subprocess.run([programs[program], "-r", "-j", str(jobs), "-t", out, os.path.join(work, tree)],
                       capture_output=True, text=True)
    elapsed = time.perf_counter() - t
    # Lines that name an output name the run's own target folder.
    return elapsed, r, r.stdout.replace(out, "OUT"), r.stderr.replace(out, "OUT")

def small(program, jobs):
    elapsed, r, out, err = convert(program, "in", jobs)
    if r.returncode != 1 or not r.stdout.endswith(expected_tail):
        sys.exit(f"{program} -j {jobs}: unexpected end of the run (status {r.returncode}):\n"
                 + r.stdout[-300:])
    if r.stderr.count("\n") != 1 or broken not in r.stderr:
        sys.exit(f"{program} -j {jobs}: unexpected error lines:\n{r.stderr[:300]}")
    return elapsed, (out, err)

def real(program, jobs):
    elapsed, r, out, err = convert(program, "real", jobs)
    if "Files converted: " not in r.stdout:
        sys.exit(f"{program} -j {jobs}: the corpus run ended without its count "
                 f"(status {r.returncode}):\n" + r.stderr[-300:])
    return elapsed, (r.returncode, out, err)

def copy(halves):
    out = os.path.join(work, f"copy{halves}")
    shutil.rmtree(out, ignore_errors=True)
    folders = sorted(os.listdir(os.path.join(work, "in")))
    parts = [folders] if halves == 1 else [folders[:len(folders) // 2], folders[len(folders) // 2:]]
    os.makedirs(out)
    t = time.perf_counter()
    running = [subprocess.Popen(["cp", "-r", *[os.path.join(work, "in", f) for f in part], out])
               for part in parts]
    if any(p.wait() != 0 for p in running):
        sys.exit("cp -r failed")
    return time.perf_counter() - t, None

def turns(name, runs):
    """Runs every one of `runs` in turn, `rounds` times (after a round that
    warms the page cache); all must print the same lines. Their times."""
    for run in runs.values():
        run()
    times = {key: [] for key in runs}
    for _ in range(rounds):
        first = None
        for key, run in runs.items():
            elapsed, lines = run()
            times[key].append(elapsed)
            if first is None:
                first = lines
            elif lines != first:
                sys.exit(f"{name}: {key} printed other lines than {next(iter(runs))}")
    return times

def show(label, times):
    print(f"  {label:21} median {statistics.median(times):.3f} s  "
          f"(min {min(times):.3f}, max {max(times):.3f})")

def ratio(label, slow, fast):
    ratios = [a / b for a, b in zip(slow, fast)]
    print(f"  {label:21} median {statistics.median(ratios):.2f}x "
          f"(min {min(ratios):.2f}, max {max(ratios):.2f})")

def same_files(tree):
    outs = [os.path.join(work, f"out-{tree}-{program}-{jobs}") for program in programs for jobs in (1, 2)]
    for other in outs[1:]:
        if subprocess.run(["diff", "-r", "-q", outs[0], other]).returncode != 0:
            sys.exit(f"{tree}: {outs[0]} and {other} differ")

def tovrk_tree(title, name, run):
    times = turns(name, {(program, jobs): (lambda p=program, j=jobs: run(p, j))
                         for program in programs for jobs in (1, 2)})
    same_files(name)
    print(title)
    for program in programs:
        show(f"{program} -j 1", times[(program, 1)])
        show(f"{program} -j 2", times[(program, 2)])
        ratio(f"{program} -j 2 gains", times[(program, 1)], times[(program, 2)])
    if "reference" in programs:
        for jobs in (1, 2):
            ratio(f"-j {jobs} vs reference", times[("reference", jobs)], times[("this", jobs)])

print(f"{os.cpu_count()} processors, {rounds} rounds; load before: "
      + " ".join(open("/proc/loadavg").read().split()[:3]))
tovrk_tree(f"tovrk -r, {count} small modules:", "in", small)
print("  summary exact, the failing module named, the same lines and files at -j 1 and -j 2")
times = turns("copy", {1: lambda: copy(1), 2: lambda: copy(2)})
print(f"cp -r of the same {count} modules, one at a time against two halves at once:")
show("one", times[1])
show("two", times[2])
ratio("two gain", times[1], times[2])
if copies > 0:
    inputs = sum(len(files) for _, _, files in os.walk(os.path.join(work, "real")))
    tovrk_tree(f"tovrk -r, {inputs} files of the corpus ({copies} copies):", "real", real)
    print("  the same lines, status and files at -j 1 and -j 2")
print("load after: " + " ".join(open("/proc/loadavg").read().split()[:3]))
PY
