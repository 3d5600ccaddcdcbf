#!/usr/bin/env python3
"""tovrk against cp: wall time per file, peak memory, files per second.

Converts every module of the corpus (../shared/corpus beside the checkout) and
a few large modules made here, and copies the same files with cp, all in one
run. Prints, per format, the median ratio of tovrk's wall time to cp's, the
peak resident memory of tovrk, the number of small modules converted per
second, one process per file, two processes at a time, and a collection of
small modules converted into a folder one process per file against one
tovrk -t run over the same files.

    python3 bench/convert_bench.py [--build DIR] [--runs N]
"""
import argparse
import os
import random
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
CORPUS = os.path.join(os.path.dirname(SRC), "shared", "corpus")
MIB = 1024 * 1024


def spawn_wait(argv):
    """Runs argv with output discarded; returns (seconds, rusage max RSS, status)."""
    devnull = os.open(os.devnull, os.O_RDWR)
    actions = [(os.POSIX_SPAWN_DUP2, devnull, 0), (os.POSIX_SPAWN_DUP2, devnull, 1),
               (os.POSIX_SPAWN_DUP2, devnull, 2)]
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    os.close(devnull)
    return elapsed, usage.ru_maxrss, os.waitstatus_to_exitcode(status)


def files_per_second(command_for, seconds):
    """Runs command_for(0), command_for(1), ... two at a time for `seconds`;
    returns (commands run, elapsed seconds)."""
    devnull = os.open(os.devnull, os.O_RDWR)
    actions = [(os.POSIX_SPAWN_DUP2, devnull, 0), (os.POSIX_SPAWN_DUP2, devnull, 1),
               (os.POSIX_SPAWN_DUP2, devnull, 2)]
    running = set()
    done = index = 0
    start = time.perf_counter()
    while True:
        while len(running) < 2:
            argv = command_for(index)
            index += 1
            running.add(os.posix_spawn(argv[0], argv, os.environ, file_actions=actions))
        pid, _ = os.wait()
        running.discard(pid)
        done += 1
        if time.perf_counter() - start >= seconds:
            break
    for pid in running:
        os.waitpid(pid, 0)
        done += 1
    os.close(devnull)
    return done, time.perf_counter() - start


def peak_rss_kib(argv):
    """Peak resident memory of a run, measured by /usr/bin/time: a child of
    this (large) Python process would report the parent's pages too."""
    if not os.path.exists("/usr/bin/time"):
        return 0
    result = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    return int(result.stderr.strip().splitlines()[-1])


def make_big_mod(path):
    """A 4-channel, 31-sample MOD with long samples (about 2 MiB)."""
    rng = random.Random(1)
    sample_words = 32000
    out = bytearray(b"benchmark big mod".ljust(20, b"\0"))
    for i in range(31):
        out += (b"sample %d" % i).ljust(22, b"\0")
        out += struct.pack(">HBBHH", sample_words, 0, 64, 0, sample_words)
    patterns = 64
    out += bytes([patterns, 127]) + bytes(range(patterns)) + bytes(128 - patterns)
    out += b"M.K."
    periods = [856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453, 428]
    for _ in range(patterns * 64 * 4):
        period = rng.choice(periods)
        sample = rng.randint(1, 31)
        effect = rng.choice([0, 0xC, 0xA, 0x3, 0x4, 0xE])
        out += struct.pack(">HBB", (sample & 0xF0) << 8 | period, (sample & 0x0F) << 4 | effect,
                           rng.randint(0, 63))
    out += bytes(rng.getrandbits(8) for _ in range(31 * sample_words * 2))
    with open(path, "wb") as f:
        f.write(out)


def make_big_s3m(path):
    """An 8-channel S3M with 200 full patterns and 8 samples; parapointers are
    16-bit units of 16 bytes, so everything has to fit in the first MiB."""
    rng = random.Random(2)
    orders, instruments, patterns = 200, 8, 200
    header = bytearray(96)
    header[0:28] = b"benchmark big s3m".ljust(28, b"\0")
    header[28] = 0x1A
    header[29] = 16
    struct.pack_into("<HHHHHH", header, 32, orders, instruments, patterns, 0, 0x1320, 2)
    header[44:48] = b"SCRM"
    header[48:52] = bytes([64, 6, 125, 0xB0])
    for ch in range(32):
        header[64 + ch] = ch if ch < 8 else 255
    body = bytearray(header) + bytes(range(patterns))
    pointers_at = len(body)
    body += bytes(2 * (instruments + patterns))

    def align():
        while len(body) % 16:
            body.append(0)

    instrument_at, sample_records = [], []
    for i in range(instruments):
        align()
        instrument_at.append(len(body) // 16)
        sample_records.append(len(body))
        record = bytearray(80)
        record[0] = 1
        record[1:13] = b"SMP%02d.RAW" % i + b"\0\0"
        struct.pack_into("<III", record, 16, 40000, 1000, 40000)
        record[28] = 64
        record[31] = 1
        struct.pack_into("<I", record, 32, 8363)
        record[48:76] = (b"sample %d" % i).ljust(28, b"\0")
        record[76:80] = b"SCRS"
        body += record
    pattern_at = []
    for p in range(patterns):
        align()
        pattern_at.append(len(body) // 16)
        packed = bytearray()
        for row in range(64):
            for ch in range(8):
                packed += bytes([ch | 0x20 | 0x40 | 0x80, rng.randint(0x20, 0x5B) & 0xFB,
                                 rng.randint(1, instruments), rng.randint(0, 64),
                                 rng.choice([1, 4, 5, 6, 7, 8, 10, 11, 19]), rng.randint(0, 255)])
            packed.append(0)
        body += struct.pack("<H", len(packed) + 2) + packed
    for i in range(instruments):
        align()
        struct.pack_into("<H", body, sample_records[i] + 14, len(body) // 16)
        body += bytes(rng.getrandbits(8) for _ in range(40000))
    for i, at in enumerate(instrument_at):
        struct.pack_into("<H", body, pointers_at + 2 * i, at)
    for p, at in enumerate(pattern_at):
        struct.pack_into("<H", body, pointers_at + 2 * instruments + 2 * p, at)
    with open(path, "wb") as f:
        f.write(body)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.environ.get("TOVRK_BUILD"))
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--seconds", type=float, default=3.0, help="length of the throughput run")
    parser.add_argument("--repeat", type=int, default=5,
                        help="times the small modules are named in the collection run")
    args = parser.parse_args()
    build = args.build or subprocess.check_output(
        ["bash", os.path.join(SRC, "scripts", "build.sh")], text=True).strip()
    tovrk = os.path.join(build, "tovrk")
    cp = "/bin/cp"

    work = tempfile.mkdtemp(prefix="tovrk-bench.")
    modules = []  # (format, path)
    for folder in sorted(os.listdir(CORPUS)) if os.path.isdir(CORPUS) else []:
        if folder in ("embedded", "other"):
            continue
        folder_path = os.path.join(CORPUS, folder)
        if not os.path.isdir(folder_path):
            continue
        for name in sorted(os.listdir(folder_path)):
            modules.append((folder, os.path.join(folder_path, name)))
    big_mod = os.path.join(work, "big.mod")
    big_s3m = os.path.join(work, "big.s3m")
    make_big_mod(big_mod)
    make_big_s3m(big_s3m)
    modules += [("mod (made)", big_mod), ("s3m (made)", big_s3m)]

    out = os.path.join(work, "out.vrk")
    copy = os.path.join(work, "copy.bin")
    rows = []  # (format, path, size, ratio, rss)
    skipped = []
    for fmt, path in modules:
        # Warm the page cache and find out whether the file converts at all.
        _, _, status = spawn_wait([tovrk, path, out])
        if status != 0:
            skipped.append(os.path.relpath(path, CORPUS) if path.startswith(CORPUS) else path)
            continue
        spawn_wait([cp, path, copy])
        t_times, c_times = [], []
        rss = peak_rss_kib([tovrk, path, out])
        # Both write a new file each time, as when a collection is converted.
        for _ in range(args.runs):
            for stale in (copy, out):
                if os.path.exists(stale):
                    os.unlink(stale)
            t, _, _ = spawn_wait([tovrk, path, out])
            c, _, _ = spawn_wait([cp, path, copy])
            t_times.append(t)
            c_times.append(c)
        rows.append((fmt, path, os.path.getsize(path),
                     statistics.median(t_times) / statistics.median(c_times), rss))

    print(f"{'format':<12} {'files':>5} {'ratio small':>12} {'ratio >1MiB':>12} {'peak RSS':>10}")
    for fmt in sorted({r[0] for r in rows}):
        mine = [r for r in rows if r[0] == fmt]
        small = [r[3] for r in mine if r[2] <= MIB]
        large = [r[3] for r in mine if r[2] > MIB]
        print(f"{fmt:<12} {len(mine):>5} "
              f"{statistics.median(small) if small else float('nan'):>12.2f} "
              f"{statistics.median(large) if large else float('nan'):>12.2f} "
              f"{max(r[4] for r in mine) / 1024:>8.1f}MiB")
    small_all = [r[3] for r in rows if r[2] <= MIB]
    large_all = [r[3] for r in rows if r[2] > MIB]
    print(f"{'all':<12} {len(rows):>5} {statistics.median(small_all):>12.2f} "
          f"{statistics.median(large_all) if large_all else float('nan'):>12.2f} "
          f"{max(r[4] for r in rows) / 1024:>8.1f}MiB")
    if skipped:
        print("not converted (by design: unrecognised or unsupported):", ", ".join(skipped))

    # Files per second: every small corpus module, one process per file, two
    # processes at a time, for a few seconds, each into a new output file; cp
    # of the same files in the same way for comparison.
    small_files = [r[1] for r in rows if r[2] <= MIB]
    for name, program, extension in (("tovrk", tovrk, "vrk"), ("cp", cp, "bin")):
        out_dir = os.path.join(work, "collection-" + name)
        os.mkdir(out_dir)
        done, elapsed = files_per_second(
            lambda i: [program, small_files[i % len(small_files)],
                       os.path.join(out_dir, "%d.%s" % (i, extension))], args.seconds)
        print(f"throughput {name:<5}: {done / elapsed:.0f} small modules per second "
              f"({done} files in {elapsed:.2f} s, 2 processes)")

    # A collection converted into another folder: one process per file, one
    # at a time, against one tovrk -t over the same files, in the same run.
    # The files are links with distinct names to the small corpus modules,
    # `--repeat` times over; each run writes into a fresh folder.
    # Archives are left out: their outputs take their members' names, which
    # repeat with every round, and a second output of one name in a run is
    # refused.
    links_dir = os.path.join(work, "links")
    os.mkdir(links_dir)
    links = []
    plain_files = [r[1] for r in rows if r[2] <= MIB and r[0] != "packed"]
    for round_ in range(args.repeat):
        for i, path in enumerate(plain_files):
            link = os.path.join(links_dir, "%d_%d_%s" % (round_, i, os.path.basename(path)))
            os.symlink(path, link)
            links.append(link)
    per_file_times, many_times = [], []
    for run in range(args.runs):
        one_each = os.path.join(work, "one-each-%d" % run)
        together = os.path.join(work, "together-%d" % run)
        os.mkdir(one_each)
        os.mkdir(together)
        start = time.perf_counter()
        for link in links:
            spawn_wait([tovrk, link, one_each])
        per_file_times.append(time.perf_counter() - start)
        t, _, status = spawn_wait([tovrk, "-t", together] + links)
        many_times.append(t)
        if status != 0:
            print("tovrk -t failed on the collection", file=sys.stderr)
    per_file = statistics.median(per_file_times)
    many = statistics.median(many_times)
    print(f"collection of {len(links)} small modules into a folder, median of {args.runs} runs:")
    print(f"  one process per file: {len(links) / per_file:8.0f} files per second")
    print(f"  one tovrk -t        : {len(links) / many:8.0f} files per second "
          f"({per_file / many:.1f} times as many)")
    subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())
