#!/usr/bin/env python3
"""Writes small Impulse Tracker modules that no tracker saved, for the
rendering comparison on songs the converter was not written against.

Each module is made from a seed: melodies, rhythms and effects are chosen at
random from what VRK can hold (no envelopes, no new-note actions, no
filters), in sample mode and in instrument mode with keyboards that spread
several samples over the keys, with 8- and 16-bit, stereo and looped
samples, channel volumes, order lists with skip markers, jumps, breaks and
pattern loops.

Usage: bench/it_modules.py DIR [--count N] [--seed S] [--backwards]
Then:  bench/play_compare.py --corpus DIR --folders it
"""

import argparse
import math
import os
import random
import struct

RATE = 8363


def wave(kind, frames, period, sixteen=False, rng=None):
    """A waveform of `frames` frames as signed values."""
    amp = 20000 if sixteen else 90
    out = []
    for i in range(frames):
        phase = (i % period) / period
        if kind == "sine":
            v = math.sin(2 * math.pi * phase)
        elif kind == "square":
            v = 1.0 if phase < 0.5 else -1.0
        elif kind == "saw":
            v = 2 * phase - 1
        else:  # a noise burst that decays: a drum
            v = (rng.random() * 2 - 1) * math.exp(-6 * i / frames)
        out.append(int(v * amp * (0.6 if kind == "noise" else 1)))
    return out


def sample_bytes(values, sixteen):
    if sixteen:
        return b"".join(struct.pack("<h", v) for v in values)
    return bytes(v & 0xFF for v in values)


def make_samples(rng):
    samples = []
    for k in range(rng.randint(3, 5)):
        kind = rng.choice(["sine", "square", "saw"]) if k else "noise"
        sixteen = rng.random() < 0.4
        stereo = kind != "noise" and rng.random() < 0.2
        frames = rng.randint(2000, 6000) if kind == "noise" else rng.choice([32, 64, 128]) * rng.randint(20, 60)
        period = 32 if kind != "noise" else 1
        left = wave(kind, frames, period, sixteen, rng)
        data = sample_bytes(left, sixteen)
        if stereo:
            data += sample_bytes(wave(kind, frames, period * 2, sixteen, rng), sixteen)
        flags = 0x01 | (0x02 if sixteen else 0) | (0x04 if stereo else 0)
        loop = kind != "noise"
        if loop:
            flags |= 0x10
        samples.append({
            "flags": flags, "frames": frames, "data": data,
            "loop": (0, frames) if loop else (0, 0),
            "volume": rng.randint(40, 64), "global_volume": rng.choice([64, 64, 48]),
            "rate": rng.choice([8363, 11025, 16726, 22050]),
        })
    return samples


# Commands that VRK holds, with parameter makers.
def effect(rng, has_note):
    choices = [
        (4, lambda: rng.choice([0x01, 0x02, 0x10, 0x20, 0xF1, 0x1F])),  # D volume slide
        (5, lambda: rng.choice([0x02, 0x04, 0xF2, 0xE8])),              # E pitch down
        (6, lambda: rng.choice([0x02, 0x04, 0xF2, 0xE8])),              # F pitch up
        (8, lambda: rng.choice([0x44, 0x82, 0x26])),                    # H vibrato
        (10, lambda: rng.choice([0x37, 0x47, 0x0C])),                   # J arpeggio
        (18, lambda: rng.choice([0x44, 0x82])),                         # R tremolo
        (24, lambda: rng.randint(0, 255)),                              # X pan
        (19, lambda: 0xC0 | rng.randint(1, 3)),                         # SCx note cut
    ]
    if has_note:
        choices += [
            (7, lambda: rng.choice([0x08, 0x20])),                      # G tone portamento
            (17, lambda: rng.choice([0x03, 0x82])),                     # Q retrigger
            (15, lambda: rng.randint(0, 8)),                            # O offset
            (19, lambda: 0xD0 | rng.randint(1, 2)),                     # SDx note delay
        ]
    cmd, par = rng.choice(choices)
    return cmd, par()


def make_pattern(rng, channels, rows, ins_count, instrument_mode, notes_per_key=None):
    cells = {}
    scale = [0, 2, 4, 5, 7, 9, 11]
    for ch in range(channels):
        step = rng.choice([2, 4, 4, 8])
        octave = rng.choice([4, 5, 6])
        drum = ch == 0
        for r in range(0, rows, step):
            if rng.random() < 0.2:
                continue
            note = 12 * octave + rng.choice(scale) if not drum else 60
            ins = 1 if drum else rng.randint(1 if instrument_mode else 2, ins_count)
            vol = rng.choice([None, None, rng.randint(20, 64)])
            cmd, par = (0, 0)
            if rng.random() < 0.35:
                cmd, par = effect(rng, True)
            cells.setdefault(r, []).append((ch, note, ins, vol, cmd, par))
            if not drum and rng.random() < 0.15 and r + 1 < rows:
                cells.setdefault(r + 1, []).append((ch, 254, None, None, 0, 0))
    return {"rows": rows, "cells": cells}


def pack(pattern):
    data = bytearray()
    for r in range(pattern["rows"]):
        for ch, note, ins, vol, cmd, par in sorted(pattern["cells"].get(r, []), key=lambda c: c[0]):
            mask = (1 if note is not None else 0) | (2 if ins is not None else 0) | \
                   (4 if vol is not None else 0) | (8 if cmd else 0)
            data += bytes([0x80 | (ch + 1), mask])
            if note is not None:
                data.append(note)
            if ins is not None:
                data.append(ins)
            if vol is not None:
                data.append(vol)
            if cmd:
                data += bytes([cmd, par])
        data.append(0)
    return struct.pack("<HH4x", len(data), pattern["rows"]) + bytes(data)


def build(rng, instrument_mode):
    samples = make_samples(rng)
    channels = rng.randint(3, 8)
    pattern_count = rng.randint(3, 6)
    instruments = []
    if instrument_mode:
        # A drum instrument, and melodic ones whose keyboards split the keys
        # over two samples, one transposed.
        instruments.append({"note": list(range(120)), "sample": [1] * 120})
        for _ in range(rng.randint(1, 3)):
            a, b = rng.sample(range(2, len(samples) + 1), 2)
            split = rng.randint(50, 70)
            shift = rng.choice([0, 12, -12])
            instruments.append({
                "note": [min(max(n + (shift if n >= split else 0), 0), 119) for n in range(120)],
                "sample": [a if n < split else b for n in range(120)],
            })
    ins_count = len(instruments) if instrument_mode else len(samples)
    patterns = [make_pattern(rng, channels, rng.choice([32, 48, 64]), ins_count, instrument_mode)
                for _ in range(pattern_count)]
    # Song structure: a skip marker, a pattern loop, a break and a jump.
    patterns[0]["cells"].setdefault(0, []).append((channels, None, None, None, 19, 0xB0))
    patterns[0]["cells"].setdefault(patterns[0]["rows"] - 1, []).append((channels, None, None, None, 19, 0xB1))
    patterns[1]["cells"].setdefault(patterns[1]["rows"] // 2, []).append((channels, None, None, None, 3, 0x04))
    orders = list(range(pattern_count))
    orders.insert(2, 254)
    orders += [0, 255]
    # Channel volumes: one channel quieter, and an Mxx on another.
    volumes = [64] * 64
    volumes[rng.randint(1, channels - 1)] = rng.choice([32, 48])
    patterns[-1]["cells"].setdefault(8, []).append((1, None, None, None, 13, rng.choice([0x10, 0x30])))
    pans = [rng.randint(0, 64) for _ in range(64)]

    flags = 0x01 | 0x08 | (0x04 if instrument_mode else 0)
    title = "generated %s" % ("instruments" if instrument_mode else "samples")
    return write_module(title, flags, rng.choice([3, 4, 6]), rng.choice([100, 125, 150]), pans, volumes,
                        orders, instruments, samples, patterns)


def write_module(title, flags, speed, tempo, pans, volumes, orders, instruments, samples, patterns):
    header = bytearray(192)
    header[0:4] = b"IMPM"
    header[4:4 + len(title)] = title.encode()
    struct.pack_into("<8H", header, 32, len(orders), len(instruments), len(samples), len(patterns),
                     0x214, 0x214, flags, 0)
    header[48:54] = bytes([128, 48, speed, tempo, 128, 0])
    header[64:128] = bytes(pans)
    header[128:192] = bytes(volumes)
    out = bytearray(header) + bytes(orders)
    table = len(out)
    out += bytes(4 * (len(instruments) + len(samples) + len(patterns)))
    offsets = []
    for ins in instruments:
        offsets.append(len(out))
        record = bytearray(554)
        record[0:4] = b"IMPI"
        record[24] = 128
        record[25] = 0x80 | 32
        for n in range(120):
            record[64 + 2 * n] = ins["note"][n]
            record[65 + 2 * n] = ins["sample"][n]
        out += record
    header_at = []
    for _ in samples:
        header_at.append(len(out))
        offsets.append(len(out))
        out += bytes(80)
    for p in patterns:
        offsets.append(len(out))
        out += pack(p)
    for at, s in zip(header_at, samples):
        record = bytearray(80)
        record[0:4] = b"IMPS"
        record[17] = s["global_volume"]
        record[18] = s["flags"]
        record[19] = s["volume"]
        record[46] = 0x01  # signed
        sustain = s.get("sustain", (0, 0))
        struct.pack_into("<7I", record, 48, s["frames"], s["loop"][0], s["loop"][1], s["rate"],
                         sustain[0], sustain[1], len(out))
        out[at:at + 80] = record
        out += s["data"]
    struct.pack_into("<%dI" % len(offsets), out, table, *offsets)
    return bytes(out)


def build_reverse(rng):
    """A song that plays notes backwards: a plucked note reversed swells
    into its attack, a pad turns around in the middle of its notes (S9F,
    then S9E), a ping-pong bell and a looped pad start backwards, over a drum
    that plays forwards."""
    def decaying(kind, frames, period, sixteen, fall):
        return [int(v * math.exp(-fall * i / frames)) for i, v in enumerate(wave(kind, frames, period, sixteen))]

    def sample(values, sixteen, loop=(0, 0), ping_pong=False, volume=64, rate=RATE):
        flags = 0x01 | (0x02 if sixteen else 0) | (0x10 if loop[1] > loop[0] else 0) | (0x40 if ping_pong else 0)
        return {"flags": flags, "frames": len(values), "data": sample_bytes(values, sixteen), "loop": loop,
                "volume": volume, "global_volume": 64, "rate": rate}

    samples = [
        sample(wave("noise", 2500, 1, False, rng), False),                                    # drum
        sample(decaying("sine", 9000, 32, True, 4.0), True, volume=56),                       # pluck
        sample(decaying("saw", 8192, 64, True, 1.5), True, loop=(2048, 8192), volume=40),    # pad
        sample(decaying("square", 4096, 16, False, 0.7), False, loop=(1024, 4096), ping_pong=True,
               volume=36),                                                                  # bell
    ]
    scale = [0, 3, 5, 7, 10]
    patterns = []
    for k in range(4):
        cells = {}
        for r in range(0, 64, 8):
            cells.setdefault(r, []).append((0, 60, 1, None, 0, 0))
            if rng.random() < 0.5:
                cells.setdefault(r + 4, []).append((0, 60, 1, 40, 0, 0))
        for r in range(0, 64, 4):
            if rng.random() < 0.3:
                continue
            note = 60 + rng.choice(scale) + 12 * rng.choice([0, 1])
            backwards = rng.random() < 0.4
            cells.setdefault(r, []).append((1, note, 2, None, 19 if backwards else 0, 0x9F if backwards else 0))
        for r in range(0, 64, 16):
            note = 48 + rng.choice(scale)
            start = (19, 0x9F) if k % 2 else (0, 0)
            cells.setdefault(r, []).append((2, note, 3, None) + start)
            turn = rng.choice([4, 6, 8])
            cells.setdefault(r + turn, []).append((2, None, None, None, 19, 0x9E if k % 2 else 0x9F))
            if not k % 2:
                cells.setdefault(r + turn + 4, []).append((2, None, None, None, 19, 0x9E))
        for r in range(2, 64, 12):
            cells.setdefault(r, []).append((3, 72 + rng.choice(scale), 4, 48, 19, rng.choice([0x9F, 0x9E])))
            cells.setdefault(r + 6, []).append((3, 254, None, None, 0, 0))
        patterns.append({"rows": 64, "cells": cells})
    pans = [32, 16, 48, 40] + [32] * 60
    return write_module("generated backwards", 0x01 | 0x08, 4, 120, pans, [64] * 64, [0, 1, 2, 3, 0, 255], [],
                        samples, patterns)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("dir")
    p.add_argument("--count", type=int, default=6)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--backwards", action="store_true",
                   help="also write gen_backwards.it, a song that plays notes backwards (S9F, S9E)")
    args = p.parse_args()
    folder = os.path.join(args.dir, "it")
    os.makedirs(folder, exist_ok=True)
    for k in range(args.count):
        rng = random.Random(args.seed * 1000 + k)
        instrument_mode = k % 2 == 1
        name = "gen%02d_%s.it" % (k, "ins" if instrument_mode else "smp")
        with open(os.path.join(folder, name), "wb") as f:
            f.write(build(rng, instrument_mode))
    if args.backwards:
        with open(os.path.join(folder, "gen_backwards.it"), "wb") as f:
            f.write(build_reverse(random.Random(args.seed)))
    print("%d modules in %s" % (args.count + (1 if args.backwards else 0), folder))


if __name__ == "__main__":
    main()
