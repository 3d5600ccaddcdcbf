#!/usr/bin/env bash
# What looking for compressed streams costs: the stream finder against `cat`
# of the same bytes and against tunesift's checked scan, in paired runs, on
# real program files and on data that holds no stream.
#
#   bench/unpack_bench.sh [BUILD_DIR] [SIZE_MIB]
#
# The files (/tmp/unpack_bench_programs_<SIZE>.bin and
# /tmp/unpack_bench_plain_<SIZE>.bin, kept for later runs): the programs and
# libraries of this machine (/usr/bin, /usr/lib/x86_64-linux-gnu) repeated to
# SIZE MiB; random bytes, text, zero runs and small-valued "code" with no
# stream in them. Each round runs cat, tunesift --check and the finder
# (unpack_list --find, which searches a mapped file block by block as the
# scanner does) one after the other, RUNS rounds (default 5), all with the
# file in the page cache. Prints the best wall time and the processor time
# of each, the ratios of each round's pair (median), and what the candidate
# pass adds to a pass that already reads every block (unpack_list
# --pass-cost), as a share of the checked scan's processor time. With
# REFERENCE=PATH, the tunesift at PATH (a build without the stream search)
# runs in each round too, and the checked scan's paired ratio against it is
# what the stream search costs.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
size_mib="${2:-512}"
runs="${RUNS:-5}"
for p in tunesift unpack_list; do
  [ -x "$build/$p" ] || { echo "no $p in $build (ninja -C $build $p)" >&2; exit 1; }
done

python3 - "$build" "$size_mib" "$runs" "${REFERENCE:-}" <<'PY'
import os, random, resource, statistics, subprocess, sys, time
build, size_mib, runs, reference = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
size = size_mib << 20

def make_programs(path):
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    with open(path, "wb") as out:
        written = 0
        while written < size:
            for d in ("/usr/bin", "/usr/lib/x86_64-linux-gnu"):
                for name in sorted(os.listdir(d)):
                    p = os.path.join(d, name)
                    if os.path.islink(p) or not os.path.isfile(p):
                        continue
                    try:
                        data = open(p, "rb").read()[: size - written]
                    except OSError:
                        continue
                    out.write(data)
                    written += len(data)
                    if written >= size:
                        return

def make_plain(path):
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    rng = random.Random(1994)
    text = (b"The quick brown fox jumps over the lazy dog; error: cannot open file %s\n") * 64
    low6 = bytes(b & 0x3F for b in range(256))
    with open(path, "wb") as out:
        written = 0
        while written < size:
            n = min(size - written, rng.randint(4096, 1 << 20))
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

def timed(argv):
    start = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    return time.perf_counter() - start, usage.ru_utime + usage.ru_stime, out

files = {
    "programs": f"/tmp/unpack_bench_programs_{size_mib}.bin",
    "no stream": f"/tmp/unpack_bench_plain_{size_mib}.bin",
}
make_programs(files["programs"])
make_plain(files["no stream"])
for label, path in files.items():
    subprocess.run(["cat", path], stdout=subprocess.DEVNULL)
    commands = {
        "cat": ["cat", path],
        "tunesift --check": [f"{build}/tunesift", "--check", path],
        "finder": [f"{build}/unpack_list", "--find", path],
    }
    if reference:
        commands["reference --check"] = [reference, "--check", path]
    wall = {k: [] for k in commands}
    cpu = {k: [] for k in commands}
    streams = ""
    for _ in range(runs):
        for name, argv in commands.items():
            w, c, out = timed(argv)
            wall[name].append(w)
            cpu[name].append(c)
            if name == "finder":
                streams = out.decode().strip().splitlines()[-1]
    ratio = lambda a, b, t: statistics.median(x / y for x, y in zip(t[a], t[b]))
    print(f"{label}: {path} ({size_mib} MiB), finder: {streams}")
    for name in commands:
        print(f"  {name:18s} best {min(wall[name]):6.3f} s wall, {min(cpu[name]):6.3f} s processor")
    print(f"  finder / cat               wall {ratio('finder', 'cat', wall):5.2f}")
    print(f"  tunesift --check / cat     wall {ratio('tunesift --check', 'cat', wall):5.2f}")
    print(f"  finder / tunesift --check  wall {ratio('finder', 'tunesift --check', wall):5.2f}, "
          f"processor {ratio('finder', 'tunesift --check', cpu):5.2f}")
    if reference:
        print(f"  tunesift --check / reference --check  wall {ratio('tunesift --check', 'reference --check', wall):5.2f}, "
              f"processor {ratio('tunesift --check', 'reference --check', cpu):5.2f}")
    out = subprocess.run([f"{build}/unpack_list", "--pass-cost", path], capture_output=True, text=True).stdout.split("\n")
    read = min(float(l.split()[1]) for l in out if l.startswith("read "))
    both = min(float(l.split()[1]) for l in out if l.startswith("read+find "))
    check = min(cpu["tunesift --check"])
    print(f"  candidate pass beside a reading pass: +{both - read:.4f} s processor, "
          f"{(both - read) / check * 100:.1f} % of tunesift --check")
PY
