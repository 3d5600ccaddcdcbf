#!/usr/bin/env python3
"""Writes small Extended Modules for the rendering comparison: songs that no
corpus file is, each built around one part of the format (linear and Amiga
slides, keyboard splits, volumes and key-offs, the song's flow, retriggers,
sample kinds, ping-pong loops, panning, the old layout, many channels,
envelopes), so that each should play in vrkplay, after tovrk, as openmpt123
plays the source.

Usage: bench/make_xm_songs.py OUTDIR     (writes OUTDIR/xm/*.xm)
Then:  bench/play_compare.py --corpus OUTDIR --folders xm
"""

import math
import os
import random
import struct
import sys

NOTE_C4 = 49


# --- samples ---------------------------------------------------------------------

def wave(kind, frames, period=32, decay=0.0, rng=None):
    """Signed values in -1..1."""
    out = []
    for i in range(frames):
        phase = (i % period) / period
        if kind == "sine":
            v = math.sin(2 * math.pi * phase)
        elif kind == "saw":
            v = 2 * phase - 1
        elif kind == "square":
            v = 0.8 if phase < 0.5 else -0.8
        elif kind == "noise":
            v = rng.uniform(-1, 1)
        else:
            raise ValueError(kind)
        if decay:
            v *= math.exp(-decay * i / frames)
        out.append(v)
    return out


def delta8(values):
    out, last = bytearray(), 0
    for v in values:
        s = max(-128, min(127, int(round(v * 127))))
        out.append((s - last) & 0xFF)
        last = s
    return bytes(out)


def delta16(values):
    out, last = bytearray(), 0
    for v in values:
        s = max(-32768, min(32767, int(round(v * 32767))))
        out += struct.pack("<H", (s - last) & 0xFFFF)
        last = s
    return bytes(out)


ADPCM_TABLE = [0, 1, 2, 4, 8, 16, 32, 64, -1, -2, -4, -8, -16, -32, -64, -128]


def adpcm(values):
    """4-bit ADPCM: the table, then two indices a byte, low nibble first."""
    out = bytearray(struct.pack("16b", *ADPCM_TABLE))
    acc, nibbles = 0, []
    for v in values:
        target = max(-128, min(127, int(round(v * 127))))
        best = min(range(16), key=lambda k: abs(((acc + ADPCM_TABLE[k] + 128) & 0xFF) - 128 - target))
        acc = ((acc + ADPCM_TABLE[best] + 128) & 0xFF) - 128
        nibbles.append(best)
    if len(nibbles) % 2:
        nibbles.append(0)
    for i in range(0, len(nibbles), 2):
        out.append(nibbles[i] | nibbles[i + 1] << 4)
    return bytes(out)


class Sample:
    def __init__(self, name, values, bits=8, loop=None, volume=64, finetune=0, relative=0,
                 pan=128, stereo_right=None, adpcm_coded=False, ping_pong=False):
        self.name, self.values, self.bits = name, values, bits
        self.ping_pong = ping_pong
        self.loop, self.volume, self.finetune = loop, volume, finetune
        self.relative, self.pan = relative, pan
        self.right, self.adpcm = stereo_right, adpcm_coded

    def data(self):
        if self.adpcm:
            return adpcm(self.values)
        code = delta16 if self.bits == 16 else delta8
        if self.right is not None:
            return code(self.values) + code(self.right)
        return code(self.values)

    def header(self):
        width = 2 if self.bits == 16 else 1
        channels = 2 if self.right is not None else 1
        length = len(self.values) * width * channels
        loop_start = loop_length = 0
        kind = 0
        if self.loop:
            loop_start = self.loop[0] * width * channels
            loop_length = (self.loop[1] - self.loop[0]) * width * channels
            kind = 2 if self.ping_pong else 1
        if self.adpcm:
            length, loop_start, loop_length = len(self.values), self.loop[0] if self.loop else 0, \
                (self.loop[1] - self.loop[0]) if self.loop else 0
        flags = kind | (0x10 if self.bits == 16 else 0) | (0x20 if self.right is not None else 0)
        name = self.name.encode()[:22].ljust(22, b"\0")
        return struct.pack("<IIIBbBBbB", length, loop_start, loop_length, self.volume,
                           self.finetune, flags, self.pan, self.relative,
                           0xAD if self.adpcm else len(self.name)) + name


class Envelope:
    """Points (tick, value 0..64), flags (1 on, 2 sustain, 4 loop) and the
    sustain, loop start and loop end point numbers."""

    def __init__(self, points, flags=1, sustain=0, loop=(0, 0)):
        self.points, self.flags, self.sustain, self.loop = points, flags, sustain, loop

    def packed_points(self):
        return b"".join(struct.pack("<HH", t, v) for t, v in self.points).ljust(48, b"\0")


class Instrument:
    def __init__(self, name, samples, keymap=None, fadeout=0, volume_envelope=None, pan_envelope=None):
        self.name, self.samples = name, samples
        self.keymap = keymap or [0] * 96
        self.fadeout = fadeout
        self.volume_envelope, self.pan_envelope = volume_envelope, pan_envelope

    def header(self):
        name = self.name.encode()[:22].ljust(22, b"\0")
        if not self.samples:
            return struct.pack("<I", 29) + name + struct.pack("<BH", 0, 0)
        body = struct.pack("<I", 263) + name + struct.pack("<BHI", 0, len(self.samples), 40)
        off = Envelope([], 0)
        v, p = self.volume_envelope or off, self.pan_envelope or off
        body += bytes(self.keymap) + v.packed_points() + p.packed_points()
        body += bytes([len(v.points), len(p.points), v.sustain, *v.loop, p.sustain, *p.loop])
        body += bytes([v.flags, p.flags])
        body += bytes([0, 0, 0, 0]) + struct.pack("<H", self.fadeout) + bytes(22)
        assert len(body) == 263, len(body)
        return body


# --- patterns ---------------------------------------------------------------------

def cell(note=0, ins=0, vol=0, fx=0, param=0):
    return (note, ins, vol, fx, param)


class Pattern:
    def __init__(self, rows, channels):
        self.rows = rows
        self.cells = [[cell() for _ in range(channels)] for _ in range(rows)]

    def put(self, row, ch, note=0, ins=0, vol=0, fx=0, param=0):
        self.cells[row][ch] = (note, ins, vol, fx, param)

    def packed(self):
        out = bytearray()
        for row in self.cells:
            for c in row:
                if not any(c):
                    out.append(0x80)
                    continue
                mask = 0x80
                for i, v in enumerate(c):
                    if v:
                        mask |= 1 << i
                out.append(mask)
                out += bytes(v for v in c if v)
        return bytes(out)


def write_xm(path, title, channels, orders, patterns, instruments, speed=6, bpm=125,
             linear=True, restart=0, version=0x0104):
    head = b"Extended Module: " + title.encode()[:20].ljust(20, b" ") + b"\x1a"
    head += b"songs for tests".ljust(20, b" ") + struct.pack("<H", version)
    table = bytes(orders) + bytes(256 - len(orders))
    head += struct.pack("<IHHHHHHHH", 276, len(orders), restart, channels, len(patterns),
                        len(instruments), 1 if linear else 0, speed, bpm) + table
    pats = bytearray()
    for p in patterns:
        data = p.packed()
        if version == 0x0102:
            pats += struct.pack("<IBBH", 8, 0, p.rows - 1, len(data)) + data
        else:
            pats += struct.pack("<IBHH", 9, 0, p.rows, len(data)) + data
    headers, datas = bytearray(), bytearray()
    whole = bytearray()
    for ins in instruments:
        h = ins.header() + b"".join(s.header() for s in ins.samples)
        d = b"".join(s.data() for s in ins.samples)
        headers += h
        datas += d
        whole += h + d
    if version == 0x0102:
        body = head + headers + pats + datas
    else:
        body = head + pats + whole
    with open(path, "wb") as f:
        f.write(body)


# --- the songs --------------------------------------------------------------------

def lead(rng, name="lead", bits=8, relative=0, finetune=0, kind="saw", frames=64):
    values = wave(kind, frames, period=frames // 2 if kind != "noise" else 32, rng=rng)
    return Sample(name, values, bits=bits, loop=(0, frames), relative=relative, finetune=finetune)


def drum(rng, name="drum", frames=3000, kind="noise", decay=6.0):
    return Sample(name, wave(kind, frames, period=20, decay=decay, rng=rng))


def melody(rng, pattern, ch, ins, rows, step=4, low=37, high=72, volume=0):
    for r in range(0, rows, step):
        pattern.put(r, ch, rng.randint(low, high), ins, volume)


def slides_song(rng, linear):
    channels = 4
    pats = []
    for n in range(4):
        p = Pattern(64, channels)
        for r in range(0, 64, 8):
            note = rng.randint(30, 80)
            p.put(r, 0, note, 1)
            p.put(r + 2, 0, 0, 0, 0, 1, rng.choice([2, 4, 8, 16]))
            p.put(r + 4, 0, 0, 0, 0, 2, rng.choice([2, 4, 8, 16]))
            p.put(r + 6, 0, 0, 0, 0, 0xE, 0x10 | rng.randint(1, 15))
            p.put(r + 7, 0, 0, 0, 0, 33, 0x20 | rng.randint(1, 15))
            p.put(r, 1, rng.randint(30, 80), 1, 0, 4, rng.choice([0x24, 0x48, 0x8C]))
            p.put(r + 4, 1, 0, 0, 0xB0 | rng.randint(1, 8))
            target = rng.randint(30, 80)
            p.put(r + 2, 2, target, 1, 0, 3, rng.choice([4, 8, 16, 32]))
            p.put(r + 4, 2, 0, 0, 0xF0 | rng.randint(1, 6))
            p.put(r + 6, 2, 0, 0, 0, 5, 0x02)
        melody(rng, p, 3, 2, 64, step=4)
        pats.append(p)
    # A plucked sound that dies away: how long it sounds follows its pitch,
    # so the loudness shows where a slide takes it.
    pluck = Sample("pluck", wave("saw", 6000, period=40, decay=5.0), bits=16 if linear else 8)
    ins = [Instrument("pluck", [pluck]), Instrument("drum", [drum(rng)])]
    return channels, [0, 1, 2, 3, 1], pats, ins, dict(linear=linear)


def keyboard_song(rng):
    channels = 4
    low = lead(rng, "low", kind="square", frames=128)
    mid = lead(rng, "mid", kind="saw", frames=64, relative=-5)
    high = lead(rng, "high", kind="sine", frames=32, relative=7)
    keymap = [0] * 40 + [1] * 20 + [2] * 36
    split = Instrument("split", [low, mid, high], keymap)
    pats = []
    for n in range(4):
        p = Pattern(64, channels)
        p.put(0, 0, rng.randint(20, 90), 1)
        for r in range(4, 64, 4):
            p.put(r, 0, rng.randint(20, 90))  # no instrument: the map decides
        for r in range(0, 64, 6):
            p.put(r, 1, rng.randint(20, 90), 1, 0x20 + rng.randint(0, 40))
        p.put(32, 1, 0, 1)  # the instrument alone resets the volume
        melody(rng, p, 2, 2, 64, step=8, volume=0x30)
        pats.append(p)
    return channels, [0, 1, 2, 3], pats, [split, Instrument("drum", [drum(rng)])], {}


def volume_song(rng):
    channels = 6
    pats = []
    for n in range(4):
        p = Pattern(64, channels)
        for r in range(0, 64, 8):
            p.put(r, 0, rng.randint(40, 70), 1, 0x10 + rng.randint(16, 64))
            p.put(r + 2, 0, 0, 0, 0x60 | rng.randint(1, 6))
            p.put(r + 4, 0, 0, 0, 0x70 | rng.randint(1, 4))
            p.put(r + 5, 0, 0, 0, 0x80 | rng.randint(1, 9))
            p.put(r + 6, 0, 0, 0, 0x90 | rng.randint(1, 9))
            p.put(r, 1, rng.randint(40, 70), 1, 0, 0xA, rng.choice([0x01, 0x02, 0x10, 0x20]))
            p.put(r + 2, 1, 0, 0, 0, 0xA, 0)
            p.put(r + 4, 1, 0, 0, 0, 0xC, rng.randint(8, 64))
            p.put(r + 5, 1, 0, 0, 0, 0xE, 0xA0 | rng.randint(1, 8))
            p.put(r + 6, 1, 0, 0, 0, 0xE, 0xB0 | rng.randint(1, 8))
            p.put(r, 2, rng.randint(40, 70), 1)
            p.put(r + 3, 2, 97)  # key-off: no envelope, the note stops
            p.put(r + 4, 3, rng.randint(40, 70), 1, 0, 20, rng.randint(1, 5))  # K: key-off later
            p.put(r, 4, rng.randint(40, 70), 2)
        p.put(16, 5, 0, 0, 0, 16, 0x28)
        p.put(24, 5, 0, 0, 0, 17, 0x02)
        p.put(25, 5, 0, 0, 0, 17, 0)
        p.put(40, 5, 0, 0, 0, 17, 0x30)
        p.put(48, 5, 0, 0, 0, 16, 0x40)
        pats.append(p)
    ins = [Instrument("pad", [lead(rng, kind="sine", frames=64)]), Instrument("drum", [drum(rng)])]
    return channels, [0, 1, 2, 3, 0], pats, ins, dict(speed=5, bpm=140)


def flow_song(rng):
    channels = 4
    pats = []
    for n in range(6):
        p = Pattern(rng.choice([32, 48, 64]), channels)
        melody(rng, p, 0, 1, p.rows, step=2)
        melody(rng, p, 1, 2, p.rows, step=4, low=30, high=50)
        pats.append(p)
    pats[0].put(8, 2, 0, 0, 0, 0xE, 0x60)
    pats[0].put(15, 2, 0, 0, 0, 0xE, 0x62)           # a loop inside the pattern
    pats[1].put(pats[1].rows - 16, 3, 0, 0, 0, 0xE, 0x60)
    pats[1].put(pats[1].rows - 1, 3, 0, 0, 0, 0xE, 0x61)  # a loop on the last row
    pats[2].put(20, 2, 0, 0, 0, 0xD, 0x10)          # break to row 10 of the next
    pats[3].put(5, 3, 0, 0, 0, 0xE, 0xE3)           # pattern delay
    pats[3].put(12, 3, 0, 0, 0, 0xF, 0x04)          # speed
    pats[3].put(24, 3, 0, 0, 0, 0xF, 0x90)          # tempo
    pats[4].put(10, 3, 0, 0, 0, 0xB, 5)             # jump forward
    pats[5].put(4, 3, 0, 0, 0, 0xF, 0x06)
    pats[5].put(6, 3, 0, 0, 0, 0xF, 0x7D)
    ins = [Instrument("lead", [lead(rng, kind="square")]), Instrument("bass", [lead(rng, "bass", relative=-12)])]
    return channels, [0, 1, 2, 3, 4, 1, 5], pats, ins, dict(restart=3)


def effects_song(rng):
    channels = 4
    pats = []
    for n in range(4):
        p = Pattern(64, channels)
        for r in range(0, 64, 8):
            p.put(r, 0, rng.randint(40, 70), 1, 0, 27, rng.choice([0x13, 0x83, 0x52, 0xA4]))
            p.put(r, 1, rng.randint(40, 70), 2, 0, 29, rng.choice([0x21, 0x43, 0x11]))
            p.put(r + 4, 1, 0, 0, 0, 29, 0)
            p.put(r, 2, rng.randint(40, 70), 2, 0, 0, rng.choice([0x37, 0x47, 0x0C]))
            p.put(r + 2, 2, 0, 0, 0, 7, rng.choice([0x44, 0x88]))
            p.put(r + 4, 2, 0, 0, 0, 0xE, 0xC0 | rng.randint(1, 4))
            p.put(r + 6, 2, rng.randint(40, 70), 2, 0, 0xE, 0xD0 | rng.randint(1, 4))
            p.put(r + 4, 3, rng.randint(40, 70), 3, 0, 0xE, 0x90 | rng.randint(2, 3))
            p.put(r + 6, 3, rng.randint(40, 70), 3, 0, 9, rng.randint(1, 8))
        pats.append(p)
    ins = [Instrument("drum", [drum(rng, frames=1500)]), Instrument("lead", [lead(rng)]),
           Instrument("long", [drum(rng, "long", frames=4000, kind="saw", decay=2.0)])]
    return channels, [0, 1, 2, 3], pats, ins, dict(speed=4)


def sample_kinds_song(rng):
    channels = 6
    s16 = Sample("16-bit", wave("sine", 256, period=64), bits=16, loop=(0, 256))
    left = wave("square", 200, period=50)
    right = wave("saw", 200, period=50)
    stereo8 = Sample("stereo", left, loop=(0, 200), stereo_right=right)
    stereo16 = Sample("stereo16", left, bits=16, loop=(0, 200), stereo_right=right)
    packed = Sample("adpcm", wave("sine", 3000, period=60, decay=3.0), adpcm_coded=True)
    transposed = lead(rng, "high", relative=40, finetune=-50)
    tuned = lead(rng, "tuned", relative=-20, finetune=77)
    ins = [Instrument(s.name, [s]) for s in (s16, stereo8, stereo16, packed, transposed, tuned)]
    pats = []
    for n in range(3):
        p = Pattern(64, channels)
        for ch in range(channels):
            for r in range(ch, 64, 8):
                p.put(r, ch, rng.randint(20 if ch != 4 else 10, 60 if ch != 4 else 40), ch + 1)
        p.put(32, 3, 50, 4, 0, 9, 4)
        pats.append(p)
    return channels, [0, 1, 2], pats, ins, {}


def ping_pong_song(rng):
    """Ping-pong loops over swells, so that a loop played forward instead
    jumps from loud to soft every time round: 8- and 16-bit, stereo and
    ADPCM samples, loops from the start and inside, data behind the loop."""
    channels = 4

    def swell(frames, period, kind="sine"):
        return [v * (0.1 + 0.9 * i / frames) for i, v in enumerate(wave(kind, frames, period=period))]

    inside = Sample("inside", swell(7000, 40) + wave("square", 1000, period=16), loop=(1000, 7000),
                    ping_pong=True)
    ramp16 = Sample("ramp16", wave("saw", 96, period=96), bits=16, loop=(0, 96), ping_pong=True)
    stereo = Sample("stereo", swell(4000, 50), loop=(0, 4000), ping_pong=True,
                    stereo_right=swell(4000, 30, "saw"))
    packed = Sample("adpcm", swell(3500, 36), loop=(500, 3500), ping_pong=True, adpcm_coded=True)
    ins = [Instrument(s.name, [s]) for s in (inside, ramp16, stereo, packed)]
    pats = []
    for n in range(2):
        p = Pattern(64, channels)
        for ch in range(channels):
            for r in range(ch * 2, 64, 32):
                p.put(r, ch, rng.randint(30, 55) if ch != 1 else rng.randint(25, 40), ch + 1)
        pats.append(p)
    return channels, [0, 1, 0], pats, ins, {}


def panning_song(rng):
    channels = 4
    left = lead(rng, "left")
    left.pan = 0x20
    right = lead(rng, "right", kind="square")
    right.pan = 0xE0
    pats = []
    for n in range(3):
        p = Pattern(64, channels)
        for r in range(0, 64, 4):
            p.put(r, 0, rng.randint(40, 70), 1 + (r // 4) % 2)
        for r in range(0, 64, 8):
            p.put(r, 1, rng.randint(40, 70), 1, 0xC0 | rng.randint(0, 15))
            p.put(r + 2, 1, 0, 0, 0xD0 | rng.randint(1, 4))
            p.put(r + 4, 1, 0, 0, 0xE0 | rng.randint(1, 4))
            p.put(r, 2, rng.randint(40, 70), 2, 0, 8, rng.randint(0, 255))
            p.put(r + 2, 2, 0, 0, 0, 25, rng.choice([0x04, 0x40]))
            p.put(r + 3, 2, 0, 0, 0, 25, 0)
        pats.append(p)
    return channels, [0, 1, 2], pats, [Instrument("left", [left]), Instrument("right", [right])], {}


def envelopes_song(rng):
    """Volume envelopes (a decay held at a sustain point, a loop, a loop that
    a key-off ends), fade-outs, a panning sweep, notes without an
    instrument going on with the envelope, and volume columns beside it."""
    channels = 4
    held = Envelope([(0, 64), (6, 40), (20, 32), (60, 0)], 3, sustain=2)
    looped = Envelope([(0, 64), (4, 20), (12, 56), (20, 28), (40, 0)], 7, sustain=3, loop=(1, 3))
    sweep = Envelope([(0, 32), (16, 0), (48, 64), (80, 32)], 5, loop=(1, 2))
    ins = [Instrument("held", [lead(rng, kind="saw")], fadeout=0x200, volume_envelope=held),
           Instrument("looped", [lead(rng, kind="square")], fadeout=0x80, volume_envelope=looped),
           Instrument("sweep", [lead(rng, kind="sine")], volume_envelope=Envelope([(0, 64), (30, 24)]),
                      pan_envelope=sweep)]
    pats = []
    for n in range(3):
        p = Pattern(64, channels)
        for r in range(0, 64, 16):
            p.put(r, 0, rng.randint(45, 70), 1)
            p.put(r + 4, 0, rng.randint(45, 70))            # no instrument: the envelope goes on
            p.put(r + rng.randint(8, 12), 0, 97)            # key-off: release, then fade-out
            p.put(r, 1, rng.randint(40, 60), 2, 0x10 + rng.randint(24, 64))
            p.put(r + 6, 1, 0, 0, 0x60 | rng.randint(1, 3))  # a slide within the envelope
            p.put(r + 10, 1, 97)
        for r in range(0, 64, 32):
            p.put(r, 2, rng.randint(45, 65), 3)
        for r in range(0, 64, 8):
            p.put(r, 3, rng.randint(35, 50), 1 + (r // 8) % 2, 0, 0xC, rng.randint(20, 64))
        pats.append(p)
    return channels, [0, 1, 2], pats, ins, dict(speed=5)


def many_channels_song(rng):
    channels = 40
    pats = []
    used = sorted(rng.sample(range(channels), 12))
    for n in range(2):
        p = Pattern(64, channels)
        for i, ch in enumerate(used):
            for r in range(i % 4, 64, 8):
                p.put(r, ch, rng.randint(40, 75), 1 + i % 2, 0x20)
        pats.append(p)
    return channels, [0, 1, 0], pats, [Instrument("a", [lead(rng)]), Instrument("b", [drum(rng)])], {}


def old_layout_song(rng):
    channels, orders, pats, ins, opts = keyboard_song(rng)
    opts["version"] = 0x0102
    return channels, orders, pats, ins, opts


SONGS = {
    "made_linear_slides": lambda rng: slides_song(rng, True),
    "made_amiga_slides": lambda rng: slides_song(rng, False),
    "made_keyboard_split": keyboard_song,
    "made_volumes_keyoffs": volume_song,
    "made_flow": flow_song,
    "made_effects": effects_song,
    "made_sample_kinds": sample_kinds_song,
    "made_panning": panning_song,
    "made_ping_pong": ping_pong_song,
    "made_many_channels": many_channels_song,
    "made_envelopes": envelopes_song,
    "made_old_layout": old_layout_song,
}
# Songs added later are seeded here, so that the others keep their seeds and
# play as they did.
LATER_SEEDS = {"made_ping_pong": 2000, "made_envelopes": 2001}


def main():
    if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
        sys.exit(__doc__)
    out = os.path.join(sys.argv[1], "xm")
    os.makedirs(out, exist_ok=True)
    first = sorted(name for name in SONGS if name not in LATER_SEEDS)
    for name, make in sorted(SONGS.items()):
        rng = random.Random(LATER_SEEDS.get(name) or 1000 + first.index(name))
        channels, orders, pats, ins, opts = make(rng)
        write_xm(os.path.join(out, name + ".xm"), name, channels, orders, pats, ins, **opts)
        print(os.path.join(out, name + ".xm"))


if __name__ == "__main__":
    main()
