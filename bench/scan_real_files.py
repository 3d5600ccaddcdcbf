#!/usr/bin/env python3
"""Hides every corpus module in a file made of real programs and checks what
`tunesift --check` makes of it.

    python3 bench/scan_real_files.py [BUILD_DIR]

The file is pieces of the programs below (those present), each followed by
one corpus module at an odd offset. Prints, for the checked mode: every module
with a signature found at its offset and with its format, how many of the
15-sample MODs were found, every other find (there should be none), and for
each extracted module whether it is the original, or a part of it from its
start that `tovrk` converts to the same VRK file. The plain mode's line count
is printed beside, for comparison.
"""
import json
import os
import random
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "build-scan")
corpus = os.environ.get("CORPUS", os.path.join(here, "..", "shared", "corpus"))
tunesift = os.path.join(build, "tunesift")
tovrk = os.path.join(build, "tovrk")
programs = ["/usr/bin/node", "/usr/bin/cmake", "/usr/bin/gdb", "/bin/bash"]

blob = b"".join(open(p, "rb").read() for p in programs if os.path.exists(p))
if len(blob) < 1 << 20:
    sys.exit("no programs to hide modules in")

rng = random.Random(1994)
placed = []  # (offset, path, format)
parts = []
size = 0
taken = 0
folders = ["669", "far", "med", "mod", "mtm", "other", "s3m", "stm", "ult"]
paths = [os.path.join(corpus, f, n) for f in folders for n in sorted(os.listdir(os.path.join(corpus, f)))]
for path in paths:
    piece = blob[taken:taken + 1 + rng.randrange(len(blob) // (len(paths) + 1))]
    taken += len(piece)
    parts.append(piece)
    size += len(piece)
    if size % 2 == 0:
        parts.append(b"\x90")
        size += 1
    fmt = os.path.basename(os.path.dirname(path)).upper()
    fmt = {"OTHER": os.path.splitext(path)[1][1:].upper()}.get(fmt, fmt)
    if path.endswith("pachi_stage2.stm"):
        fmt = "S3M"  # an S3M under another name
    data = open(path, "rb").read()
    placed.append((size, path, fmt))
    parts.append(data)
    size += len(data)
parts.append(blob[taken:])

with tempfile.TemporaryDirectory() as tmp:
    file = os.path.join(tmp, "programs_with_modules.bin")
    with open(file, "wb") as out:
        out.write(b"".join(parts))
    total = os.path.getsize(file)
    plain = subprocess.run([tunesift, file], capture_output=True).stdout.decode("latin-1").splitlines()
    finds = [json.loads(l) for l in subprocess.run([tunesift, "--json", file], capture_output=True,
                                                   check=True).stdout.decode().splitlines()]
    by_offset = {f["offset"]: f for f in finds}
    print(f"file: {total} bytes of {', '.join(p for p in programs if os.path.exists(p))} "
          f"with {len(placed)} corpus modules")
    print(f"plain listing: {len(plain) - 4} lines")
    print(f"checked listing: {len(finds)} finds")

    missing, wrong, classic_found, classic = [], [], 0, 0
    for offset, path, fmt in placed:
        f = by_offset.get(offset)
        if "/st15_" in path:
            classic += 1
            classic_found += f is not None
            continue
        if f is None:
            missing.append(path)
        elif f["format"] != fmt:
            wrong.append((path, f["format"]))
    others = [f for f in finds if f["offset"] not in {p[0] for p in placed}]
    print(f"modules with a signature: {len(placed) - classic}, found at their offset with their "
          f"format: {len(placed) - classic - len(missing) - len(wrong)}")
    for path in missing:
        print(f"  missing: {path}")
    for path, got in wrong:
        print(f"  wrong format: {path} as {got}")
    print(f"15-sample MODs found: {classic_found} of {classic}")
    print(f"other finds: {len(others)}")
    for f in others:
        print(f"  {f}")

    out_dir = os.path.join(tmp, "out")
    subprocess.run([tunesift, "--extract", out_dir, file], capture_output=True, check=True)
    written = {int(n.split("-")[0].split(".")[0]): n for n in os.listdir(out_dir)}
    whole = prefix_same = prefix_failed = 0
    for offset, path, fmt in placed:
        name = written.get(offset)
        if name is None:
            continue
        original = open(path, "rb").read()
        extracted = open(os.path.join(out_dir, name), "rb").read()
        if not original.startswith(extracted):
            print(f"  NOT A PART OF THE ORIGINAL: {name} from {path}")
            prefix_failed += 1
            continue
        if len(extracted) == len(original):
            whole += 1
            continue
        a = subprocess.run([tovrk, path, os.path.join(tmp, "a.vrk")], capture_output=True)
        b = subprocess.run([tovrk, os.path.join(out_dir, name), os.path.join(tmp, "b.vrk")],
                           capture_output=True)
        same = a.returncode == b.returncode and (
            a.returncode != 0 or open(os.path.join(tmp, "a.vrk"), "rb").read() == open(os.path.join(tmp, "b.vrk"), "rb").read())
        verdict = "same VRK file" if a.returncode == 0 else "not converted either way: " + a.stderr.decode().strip()
        if same:
            prefix_same += 1
        else:
            prefix_failed += 1
            verdict = "DIFFERENT conversion"
        print(f"  {os.path.basename(path)}: {len(extracted)} of {len(original)} bytes; {verdict}")
        for f in ("a.vrk", "b.vrk"):
            if os.path.exists(os.path.join(tmp, f)):
                os.remove(os.path.join(tmp, f))
    print(f"extracted: {len(written)}; byte-identical: {whole}; a part that converts the same: "
          f"{prefix_same}; faulty: {prefix_failed}")
