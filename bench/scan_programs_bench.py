#!/usr/bin/env python3
"""Times tunesift on real program files against `cat FILE > /dev/null`.

    python3 bench/scan_programs_bench.py [BUILD_DIR] [--size MIB] [--runs N] [--pin CPU]
    python3 bench/scan_programs_bench.py [BUILD_DIR] --reference REF_BUILD_DIR [--size MIB] ...

BUILD_DIR defaults to $TOVRK_BUILD, else to what scripts/build.sh builds.

The input is the executables and shared libraries of this machine (the ELF
files under /usr/bin, /usr/lib/x86_64-linux-gnu and /usr/libexec, in sorted
order), concatenated and repeated to SIZE MiB (default 1024) in $TMPDIR (or
/tmp) as tunesift_real_programs_<SIZE>.bin. Compiled code, symbol tables and
zero-filled sections are what makes a search busy; random bytes would not
show it. The file is written anew for every run (--reuse keeps one that is
there): the page cache holds a file just written in large pieces, and one
that was pushed out and read back in smaller ones, which slow cat more than
the search: a file read back shows lower ratios.

After two reads that bring the file into the page cache, each round times
`cat` beside `tunesift --check` and beside plain `tunesift`, in turns (cat
first in one round, second in the next) so that a drift in the machine's
speed falls on both sides of a pair. Printed: each command's median wall
and CPU (user + system) seconds, the median of the per-pair ratios to cat,
their spread, the load average before and after, and the processor's vector
extensions (the checked search takes a 512-bit kernel where it has
AVX-512BW, else a 256-bit one).

With --reference, what looking for compressed streams costs the checked
search instead: `tunesift --check FILE` of BUILD_DIR is timed against the
same command of a tunesift built from the same source without the stream
search, in turns as above, on three inputs: the programs file, random bytes
and the corpus modules (every format folder, nothing packed or compressed)
concatenated and repeated, each SIZE MiB. Printed per input: both medians,
the median of the per-pair ratios (this build / reference) with their spread,
and the load average before and after. Neither the random bytes nor the
modules hold a compressed stream, so there the ratio is the price of the
search alone. Build the reference beside the usual build with:

    cmake -S . -B REF_BUILD_DIR -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DTUNESIFT_BENCH_WITHOUT_STREAMS=ON && ninja -C REF_BUILD_DIR tunesift
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCES = ["/usr/bin", "/usr/lib/x86_64-linux-gnu", "/usr/libexec"]


def programs():
    """The ELF files under SOURCES, in a fixed order, no symbolic links."""
    found = []
    for top in SOURCES:
        for root, dirs, files in os.walk(top):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(root, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                try:
                    with open(path, "rb") as f:
                        if f.read(4) == b"\x7fELF":
                            found.append(path)
                except OSError:
                    pass
    return found


def make_input(path, size):
    paths = programs()
    if not paths:
        sys.exit("no programs found under " + ", ".join(SOURCES))
    written = 0
    partial = path + ".partial"
    with open(partial, "wb") as out:
        while written < size:
            for p in paths:
                try:
                    with open(p, "rb") as f:
                        data = f.read(size - written)
                except OSError:
                    continue
                out.write(data)
                written += len(data)
                if written >= size:
                    break
    os.replace(partial, path)
    return len(paths)


def timed(argv, cpu):
    """Wall and CPU seconds of one run; its output is thrown away."""
    def pin():
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, preexec_fn=pin)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)} failed")
    return wall, usage.ru_utime + usage.ru_stime


def make_random(path, size):
    partial = path + ".partial"
    with open(partial, "wb") as out:
        for _ in range(0, size, 1 << 20):
            out.write(os.urandom(1 << 20))
    os.replace(partial, path)


def make_modules(path, size):
    """The corpus modules of every format folder (not the packed ones, nor
    compressed files), one after another, repeated to `size` bytes."""
    corpus = os.environ.get("CORPUS", os.path.join(here, "..", "shared", "corpus"))
    compressed = (".gz", ".xz", ".bz2", ".zst", ".lha", ".pp", ".mmcmp", ".itz", ".zip", ".7z")
    data = b""
    for folder in sorted(os.listdir(corpus)):
        top = os.path.join(corpus, folder)
        if folder in ("packed", "embedded") or not os.path.isdir(top):
            continue
        for name in sorted(os.listdir(top)):
            if not name.lower().endswith(compressed) and os.path.isfile(os.path.join(top, name)):
                data += open(os.path.join(top, name), "rb").read()
    if not data:
        sys.exit(f"no corpus modules in {corpus}")
    partial = path + ".partial"
    with open(partial, "wb") as out:
        written = 0
        while written < size:
            piece = data[:size - written]
            out.write(piece)
            written += len(piece)
    os.replace(partial, path)


def stream_cost(args, tunesift, programs_path):
    """Paired runs of --check with and without the stream search."""
    reference = os.path.join(args.reference, "tunesift")
    if not os.access(reference, os.X_OK):
        sys.exit(f"no tunesift in {args.reference} (see the header for how to build it)")
    folder = os.environ.get("TMPDIR", "/tmp")
    size = args.size << 20
    inputs = [("programs", programs_path, None),
              ("random bytes", os.path.join(folder, f"tunesift_random_{args.size}.bin"), make_random),
              ("corpus modules", os.path.join(folder, f"tunesift_modules_{args.size}.bin"), make_modules)]
    for _, path, make in inputs:
        if make and (not args.reuse or not os.path.exists(path) or os.path.getsize(path) != size):
            make(path, size)
    print(f"{args.size} MiB each, {args.runs} pairs, "
          f"{'CPU ' + str(args.pin) if args.pin is not None else 'not pinned'}; "
          f"processor's vector extensions: {vector_extensions()}")
    print("  median wall seconds of --check with and without the stream search, the median of the")
    print("  per-pair ratios with / without (their min and max), the load average before and after")
    print(f"  {'input':16s} {'with':>8s} {'without':>8s} {'ratio':>6s}  (min, max)   load")
    for name, path, _ in inputs:
        sides = {"with": [tunesift, "--check", path], "without": [reference, "--check", path]}
        for argv in sides.values():
            timed(["cat", path], args.pin)
            timed(argv, args.pin)  # a warm-up run of each
        load_before = os.getloadavg()
        walls = {"with": [], "without": []}
        ratios = []
        for round_ in range(args.runs):
            order = ["with", "without"] if round_ % 2 == 0 else ["without", "with"]
            got = {side: timed(sides[side], args.pin)[0] for side in order}
            for side in order:
                walls[side].append(got[side])
            if got["without"] > 0:
                ratios.append(got["with"] / got["without"])
        load_after = os.getloadavg()
        print(f"  {name:16s} {statistics.median(walls['with']):8.3f} {statistics.median(walls['without']):8.3f} "
              f"{statistics.median(ratios):6.3f}  ({min(ratios):.2f}, {max(ratios):.2f})   "
              f"{load_before[0]:.2f}, {load_after[0]:.2f}")


def vector_extensions():
    try:
        flags = next(l for l in open("/proc/cpuinfo") if l.startswith("flags")).split()
    except (OSError, StopIteration):
        return "unknown"
    have = [f for f in ("avx2", "avx512f", "avx512bw") if f in flags]
    return " ".join(have) if have else "none"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default=os.environ.get("TOVRK_BUILD"))
    parser.add_argument("--size", type=int, default=1024, help="MiB of input (default 1024)")
    parser.add_argument("--runs", type=int, default=9, help="rounds (default 9)")
    parser.add_argument("--pin", type=int, default=None, help="run every command on this CPU")
    parser.add_argument("--reuse", action="store_true", help="keep an input file that is there")
    parser.add_argument("--reference", help="build dir of a tunesift without the stream search: "
                        "time what the search costs --check")
    args = parser.parse_args()

    build = args.build or subprocess.check_output(
        ["bash", os.path.join(here, "scripts", "build.sh"), "tunesift"], text=True).strip()
    tunesift = os.path.join(build, "tunesift")
    if not os.access(tunesift, os.X_OK):
        sys.exit(f"no tunesift in {build} (ninja -C {build} tunesift)")
    size = args.size << 20
    path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"tunesift_real_programs_{args.size}.bin")
    if not args.reuse or not os.path.exists(path) or os.path.getsize(path) != size:
        count = make_input(path, size)
        print(f"made {path} from {count} programs")
    if args.reference:
        stream_cost(args, tunesift, path)
        return

    cat = ["cat", path]
    modes = {"tunesift --check": [tunesift, "--check", path], "tunesift": [tunesift, path]}
    for _ in range(2):
        timed(cat, args.pin)
    for argv in modes.values():
        timed(argv, args.pin)  # a warm-up run of each

    load_before = os.getloadavg()
    times = {name: {"wall": [], "cpu": []} for name in ["cat", *modes]}
    ratios = {name: {"wall": [], "cpu": []} for name in modes}
    for round_ in range(args.runs):
        for name, argv in modes.items():
            order = [("cat", cat), (name, argv)]
            if round_ % 2:
                order.reverse()
            got = {}
            for who, command in order:
                got[who] = timed(command, args.pin)
                times[who]["wall"].append(got[who][0])
                times[who]["cpu"].append(got[who][1])
            for k, key in enumerate(("wall", "cpu")):
                if got["cat"][k] > 0:
                    ratios[name][key].append(got[name][k] / got["cat"][k])
    load_after = os.getloadavg()

    print(f"file: {path} ({args.size} MiB of programs), {args.runs} rounds, "
          f"{'CPU ' + str(args.pin) if args.pin is not None else 'not pinned'}")
    print(f"processor's vector extensions: {vector_extensions()}")
    print(f"load average before {load_before[0]:.2f}, after {load_after[0]:.2f} "
          f"({os.cpu_count()} processors)")
    print(f"  {'median':24s} {'wall s':>8s} {'cpu s':>8s}")
    for name, t in times.items():
        print(f"  {name:24s} {statistics.median(t['wall']):8.3f} {statistics.median(t['cpu']):8.3f}")
    for name, r in ratios.items():
        for key in ("wall", "cpu"):
            if not r[key]:
                continue
            print(f"  {name + ' / cat, ' + key:30s} median {statistics.median(r[key]):5.2f}  "
                  f"(min {min(r[key]):5.2f}, max {max(r[key]):5.2f})")


if __name__ == "__main__":
    main()
