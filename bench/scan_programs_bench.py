#!/usr/bin/env python3
"""Times tunesift on real program files against `cat FILE > /dev/null`.

    python3 bench/scan_programs_bench.py [BUILD_DIR] [--size MIB] [--runs N] [--pin CPU]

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
