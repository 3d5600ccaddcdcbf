#!/usr/bin/env python3
"""Writes examples/tune.mod: a short four-channel tune on generated samples.

The module is an ordinary 31-sample, 4-channel "M.K." module: a square-wave
lead, a sine bass, a kick, a noise snare and a hi-hat. Three patterns, each
broken off after 16 rows, are played in the order 0 1 0 2: about 7.7
seconds at speed 6 and 125 BPM. Everything is computed here, so
the same bytes come out on every run:

    python3 examples/make_example.py [OUTPUT]
"""

import math
import os
import struct
import sys

# Amiga periods, C-1 to B-3 in the trackers' naming.
NOTE_NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]
PERIODS = [
    856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453,
    428, 404, 381, 360, 339, 320, 302, 285, 269, 254, 240, 226,
    214, 202, 190, 180, 170, 160, 151, 143, 135, 127, 120, 113,
]

# Sample numbers (from 1).
LEAD, BASS, KICK, SNARE, HAT = 1, 2, 3, 4, 5

ROWS_PLAYED = 16  # each pattern ends with a break on its 16th row
CHANNELS = 4


def period(name):
    """'C2', 'F#3' -> Amiga period."""
    pitch, octave = name[:-1], int(name[-1])
    return PERIODS[(octave - 1) * 12 + NOTE_NAMES.index(pitch)]


def to_signed_bytes(values):
    return bytes(max(-128, min(127, int(round(v)))) & 0xFF for v in values)


def lead_wave():
    # One cycle of a square wave with softened edges: 32 bytes, looped whole.
    cycle = 32
    values = []
    for i in range(cycle):
        phase = i / cycle
        values.append(56 * math.tanh(6 * math.sin(2 * math.pi * phase)))
    return to_signed_bytes(values)


def bass_wave():
    # One 64-byte sine cycle: an octave below the lead at the same period.
    return to_signed_bytes(100 * math.sin(2 * math.pi * i / 64) for i in range(64))


def kick():
    # A sine falling from about 160 Hz to 45 Hz as it fades (played at C-2,
    # about 8.3 kHz).
    rate, length = 8287.0, 1600
    values, phase = [], 0.0
    for i in range(length):
        t = i / rate
        freq = 45 + 115 * math.exp(-t * 30)
        phase += 2 * math.pi * freq / rate
        values.append(120 * math.exp(-t * 9) * math.sin(phase))
    return to_signed_bytes(values)


def noise(seed, length):
    """A fixed linear congruential generator: `length` values from -128 to 127."""
    for _ in range(length):
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        yield ((seed >> 16) & 0xFF) - 128


def hat():
    # Short bright noise with a fast decay.
    return to_signed_bytes(v * math.exp(-i / 90) for i, v in enumerate(noise(777, 600)))


def snare():
    # Noise over a short tone.
    values = []
    for i, v in enumerate(noise(12345, 1800)):
        tone = 40 * math.sin(2 * math.pi * i * 190 / 8287) * math.exp(-i / 200)
        values.append(0.85 * v * math.exp(-i / 350) + tone)
    return to_signed_bytes(values)


class Pattern:
    def __init__(self):
        self.cells = [[(0, 0, 0, 0)] * CHANNELS for _ in range(64)]

    def put(self, row, channel, note=None, sample=0, effect=0, param=0):
        p = period(note) if note else 0
        self.cells[row][channel] = (p, sample, effect, param)

    def encode(self):
        out = bytearray()
        for row in self.cells:
            for p, sample, effect, param in row:
                out += bytes([(sample & 0xF0) | (p >> 8), p & 0xFF,
                              (sample & 0x0F) << 4 | effect, param])
        return bytes(out)


def build_pattern(chords, lead, first=False, last=False):
    """chords: four (root, fifth) bass notes, one per beat of four rows.
    lead: {row: note or (note, effect, param)}."""
    pat = Pattern()
    for row, item in lead.items():
        if isinstance(item, tuple):
            note, effect, param = item
        else:
            note, effect, param = item, 0, 0
        if note:
            pat.put(row, 0, note, LEAD, effect or 0xC, param if effect else 44)
        else:
            pat.put(row, 0, None, 0, effect, param)
    for beat, (root, fifth) in enumerate(chords):
        pat.put(beat * 4, 1, root, BASS, 0xC, 52)
        pat.put(beat * 4 + 2, 1, fifth, BASS, 0xC, 36)
    for row in (0, 8):
        pat.put(row, 2, "C2", KICK, 0xC, 64)
    for row in (4, 12):
        pat.put(row, 2, "C2", SNARE, 0xC, 48)
    if last:
        pat.put(14, 2, "C2", SNARE, 0xC, 40)
    # Hi-hat on the off-beats, cut after two ticks.
    for row in (2, 6, 10, 14):
        pat.put(row, 3, "C3" if row % 8 == 2 else "A2", HAT, 0xE, 0xC2)
    if first:
        pat.put(0, 3, None, 0, 0xF, 6)  # speed 6
    pat.put(ROWS_PLAYED - 1, 3, None, 0, 0xD, 0)  # next pattern
    return pat


def build_module():
    patterns = [
        # C | F | G | C
        build_pattern(
            [("C1", "G1"), ("F1", "C2"), ("G1", "D2"), ("C1", "G1")],
            {0: "E2", 2: "G2", 4: "A2", 6: "F2", 8: "D2", 10: "G2",
             12: "E2", 13: (None, 0x4, 0x44), 14: (None, 0x4, 0x00)},
            first=True),
        # Am | F | G | G
        build_pattern(
            [("A1", "E1"), ("F1", "C2"), ("G1", "D2"), ("G1", "B1")],
            {0: "A2", 2: "C3", 4: "A2", 6: "F2", 8: "G2", 10: "B2",
             12: ("D3", 0x3, 0x20), 14: (None, 0x0, 0x37)}),
        # F | G | C, fading out
        build_pattern(
            [("F1", "C2"), ("G1", "D2"), ("C1", "G1"), ("C1", "C1")],
            {0: "F2", 2: "A2", 4: "G2", 6: "B1", 8: "C2",
             10: (None, 0xA, 0x03), 12: (None, 0xA, 0x04), 14: (None, 0xA, 0x06)},
            last=True),
    ]
    orders = [0, 1, 0, 2]
    samples = [
        ("lead square", lead_wave(), 64, True),
        ("bass sine", bass_wave(), 64, True),
        ("kick", kick(), 64, False),
        ("snare noise", snare(), 64, False),
        ("hi-hat", hat(), 28, False),
    ]

    out = bytearray()
    out += b"tovrk example".ljust(20, b"\0")
    for index in range(31):
        if index < len(samples):
            name, data, volume, loops = samples[index]
            words = len(data) // 2
            out += name.encode("ascii").ljust(22, b"\0")
            out += struct.pack(">HBBHH", words, 0, volume, 0, words if loops else 1)
        else:
            out += bytes(22) + struct.pack(">HBBHH", 0, 0, 0, 0, 1)
    out += bytes([len(orders), 127])
    out += bytes(orders).ljust(128, b"\0")
    out += b"M.K."
    for pat in patterns:
        out += pat.encode()
    for _, data, _, _ in samples:
        out += data
    return bytes(out)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "tune.mod")
    module = build_module()
    with open(target, "wb") as f:
        f.write(module)
    print(f"{target}: {len(module)} bytes")


if __name__ == "__main__":
    main()
