#!/usr/bin/env python3
"""Measures how loud a player makes one channel, format by format: writes
small modules that play a full-scale square on one channel (the other
channels used but silent), converts each with tovrk, renders it with vrkplay
and with openmpt123, and prints both levels (dBFS, the energy of both sides)
and their difference. Where the songs of bench/play_compare.py differ in
level, these show which field of the source moves openmpt123's level and
whether vrkplay follows it.

    bench/level_probe.py [--build DIR] [CASE ...]

A case is a call of one of the module makers below, e.g. 'it(8, mix=128)',
'xm(16)', 'mod(4)', 'psm(4)', 'old_psm(4, master=32)'; without cases a
standard set runs. openmpt123 picks the mixing level of an XM module by the
tracker its header names (and by traits of the file): 'xm(4, tracker="FastTracker
v2.00   ")' (padded with blanks, as FastTracker 2 writes it) plays about 3.5 dB
lower than the same module naming no known tracker, 'xm(4,
tracker="MilkyTracker")' about 3 dB higher. An XM needs a tovrk that converts XM.
"""

import argparse
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_psm_modules as psm_maker  # noqa: E402
from play_compare import find_programs, read_wav16  # noqa: E402

AMPLITUDE = 100  # of 127: room for a few channels in phase
SQUARE = [AMPLITUDE if i % 32 < 16 else -AMPLITUDE for i in range(2048)]
SQUARE_BYTES = bytes(v & 0xFF for v in SQUARE)

DEFAULT_CASES = [
    "mod(4)", "mod(8)", "mod(16)",
    "it(1)", "it(8)", "it(32)", "it(8, mix=128)", "it(8, mix=24)", "it(8, global_volume=64)",
    "it(8, sample_volume=32)", "it(8, instrument_volume=64)", "it(8, channel_volume=32)",
    "xm(2)", "xm(8)", "xm(32)", "xm(8, volume=32)",
    "psm(4)", "psm(16)", "old_psm(4)", "old_psm(4, master=32)",
]


def mod(channels, volume=64):
    """A MOD of `channels` channels (M.K., xCHN or xxCH)."""
    tag = {4: b"M.K."}.get(channels) or (b"%dCHN" % channels if channels < 10 else b"%dCH" % channels)
    header = bytearray(20)
    first = bytearray(30)
    struct.pack_into(">HBBHH", first, 22, len(SQUARE) // 2, 0, 64, 0, len(SQUARE) // 2)
    header += first + bytes(30 * 30) + bytes([1, 127]) + bytes(128) + tag
    pattern = bytearray()
    for row in range(64):
        for ch in range(channels):
            # Period 428 with sample 1 and Cxx: the note on channel 1, silent notes beside.
            pattern += bytes([0x01, 0xAC, 0x1C, volume if ch == 0 else 0]) if row == 0 else bytes(4)
    return bytes(header + pattern + SQUARE_BYTES)


def it(channels, mix=48, global_volume=128, sample_volume=64, instrument_volume=128,
       channel_volume=64, pan=32):
    """An IT of `channels` channels in instrument mode, one instrument."""
    cells = bytearray()
    for ch in range(channels):
        cells += bytes([0x80 | (ch + 1), 0x07, 60, 1, 64 if ch == 0 else 0])
    cells += bytes(64)  # the ends of the 64 rows
    pattern = struct.pack("<HH4x", len(cells), 64) + bytes(cells)
    header = bytearray(192)
    header[0:4] = b"IMPM"
    struct.pack_into("<8H", header, 32, 2, 1, 1, 1, 0x214, 0x214, 0x01 | 0x04 | 0x08, 0)
    header[48:53] = bytes([global_volume, mix, 6, 125, 128])
    header[64:128] = bytes([pan] * 64)
    header[128:192] = bytes([channel_volume] * 64)
    out = bytearray(header) + bytes([0, 255])
    table = len(out)
    out += bytes(12)
    instrument_at = len(out)
    record = bytearray(554)
    record[0:4] = b"IMPI"
    record[24], record[25] = instrument_volume, 0x80 | 32
    for n in range(120):
        record[64 + 2 * n], record[65 + 2 * n] = n, 1
    out += record
    sample_at = len(out)
    out += bytes(80)
    pattern_at = len(out)
    out += pattern
    record = bytearray(80)
    record[0:4] = b"IMPS"
    record[17], record[18], record[19], record[46] = sample_volume, 0x11, 64, 0x01
    struct.pack_into("<7I", record, 48, len(SQUARE), 0, len(SQUARE), 8363, 0, 0, len(out))
    out[sample_at:sample_at + 80] = record
    out += SQUARE_BYTES
    struct.pack_into("<3I", out, table, instrument_at, sample_at, pattern_at)
    return bytes(out)


def xm(channels, volume=64, tracker="level probe"):
    """An XM of `channels` channels; `tracker` is the name its header gives."""
    header = bytearray(b"Extended Module: " + b"level probe".ljust(20, b"\0") + b"\x1a"
                       + tracker.encode().ljust(20, b"\0"))
    header += struct.pack("<HI", 0x104, 276)
    header += struct.pack("<8H", 1, 0, channels, 1, 1, 1, 6, 125) + bytes(256)
    cells = bytearray()
    for row in range(64):
        for ch in range(channels):
            cells += bytes([0x87, 49, 1, 0x10 + (volume if ch == 0 else 0)]) if row == 0 else b"\x80"
    header += struct.pack("<IBHH", 9, 0, 64, len(cells)) + cells
    instrument = bytearray(263)
    struct.pack_into("<I", instrument, 0, 263)
    struct.pack_into("<HI", instrument, 27, 1, 40)
    sample = bytearray(40)
    struct.pack_into("<III", sample, 0, len(SQUARE), 0, len(SQUARE))
    sample[12], sample[14], sample[15] = 64, 1, 128
    return bytes(header + instrument + sample + psm_maker.differences(SQUARE))


def psm(channels, volume=127, pan=0x3F):
    """A PSM of the chunked layout."""
    ev = psm_maker.event
    rows = [[ev(ch, 0x40, 0, volume if ch == 0 else 0) for ch in range(channels)]]
    rows += [[] for _ in range(63)]
    data = b"FILE" + psm_maker.chunk(b"TITL", b"level") + psm_maker.chunk(b"SDFT", b"MAINSONG")
    data += psm_maker.pattern("P0  ", rows)
    ops = b"".join(bytes([0x0D, ch, pan, 0]) for ch in range(channels))
    ops += bytes([0x07, 6, 0x08, 125]) + b"\x01P0  "
    ops = struct.pack("<H", 8) + ops + b"\x00"
    data += psm_maker.chunk(b"SONG", b"MAINSONG \x01" + bytes([channels])
                            + psm_maker.chunk(b"DATE", b"940101") + psm_maker.chunk(b"OPLH", ops))
    data += psm_maker.sample(0, SQUARE, True)
    return b"PSM " + struct.pack("<I", len(data) + 4 - 12) + data


def old_psm(channels, master=64, volume=64):
    """A PSM of the older flat layout ("PSM" 0xFE)."""
    rows = [[(ch, 36, 1, volume if ch == 0 else 0, None, None) for ch in range(channels)]]
    rows += [[] for _ in range(63)]
    saved = psm_maker.SINE
    psm_maker.SINE = SQUARE  # its first sample, looped
    try:
        data = bytearray(psm_maker.old_module(rows, [0]))
    finally:
        psm_maker.SINE = saved
    data[69] = master
    struct.pack_into("<HH", data, 78, channels, channels)
    return bytes(data)


MAKERS = {"mod": mod, "it": it, "xm": xm, "psm": psm, "old_psm": old_psm}
EXTENSIONS = {"mod": "mod", "it": "it", "xm": "xm", "psm": "psm", "old_psm": "psm"}


def level_db(path):
    """Energy of both sides per frame after the first quarter, in dBFS."""
    samples, channels, _ = read_wav16(path)
    start = len(samples) // 4 // channels * channels
    energy = sum(v * v for v in samples[start:]) / max(1, (len(samples) - start) // channels)
    return 10 * math.log10(energy / 32768 / 32768) if energy > 0 else float("-inf")


def measure(case, args, work):
    maker = case.split("(", 1)[0].strip()
    if maker not in MAKERS:
        sys.exit(f"unknown module maker in {case!r}: one of {', '.join(MAKERS)}")
    module = os.path.join(work, "probe." + EXTENSIONS[maker])
    with open(module, "wb") as f:
        f.write(eval(case, {}, MAKERS))  # the cases are the caller's own expressions
    vrk, ours, ref = module + ".vrk", module + ".vrkplay.wav", module + ".wav"
    for path in (vrk, ours, ref):
        if os.path.exists(path):
            os.remove(path)
    subprocess.run([args.tovrk, module, vrk], capture_output=True)
    ours_db = float("nan")
    if os.path.exists(vrk):
        subprocess.run([args.vrkplay, vrk, "-o", ours, "--rate", "22050", "--seconds", "3"],
                       capture_output=True)
        ours_db = level_db(ours) if os.path.exists(ours) else float("nan")
    ref_db = float("nan")
    if args.openmpt:
        subprocess.run([args.openmpt, "--render", "--quiet", "--force", "--samplerate", "22050",
                        "--channels", "2", "--no-float", "--output-type", "wav", "--end-time", "3",
                        module], capture_output=True)
        ref_db = level_db(ref) if os.path.exists(ref) else float("nan")
    print(f"{case:40} vrkplay {ours_db:7.2f}  openmpt123 {ref_db:7.2f}  difference {ours_db - ref_db:+6.2f} dB",
          flush=True)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(root, "build-play"))
    p.add_argument("cases", nargs="*")
    args = p.parse_args()
    find_programs(args)
    work = tempfile.mkdtemp(prefix="level_probe_")
    try:
        for case in args.cases or DEFAULT_CASES:
            measure(case, args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
