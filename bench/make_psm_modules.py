#!/usr/bin/env python3
"""Writes small chunked ("PSM ") modules that exercise one group of effects
each, for bench/play_compare.py to compare as modules nobody tuned the
converter on:

    bench/make_psm_modules.py DIR
    bench/play_compare.py --corpus DIR --folders psm

DIR/psm/ gets vol.psm (volume slides, fine and plain, up and down),
porta.psm (portamentos, tone portamento, fine portamento), vib.psm
(vibrato, speed and tempo changes, a pattern break), arp.psm (arpeggio,
retrigger, sample offset) and all.psm (the four patterns in one song);
old.psm is a module of the older flat layout ("PSM" 0xFE) with volume slides,
portamentos, vibrato, a pattern loop, a pattern delay, speed, tempo and a
pattern break. Two samples: a looped sine of 32 frames a cycle and a decaying
square.
"""

import math
import os
import struct
import sys


def chunk(cid, body):
    return cid + struct.pack("<I", len(body)) + body


def event(ch, note=None, ins=None, vol=None, eff=None):
    flags = ((0x80 if note is not None else 0) | (0x40 if ins is not None else 0)
             | (0x20 if vol is not None else 0) | (0x10 if eff else 0))
    out = bytes([flags, ch])
    for v in (note, ins, vol):
        if v is not None:
            out += bytes([v])
    return out + bytes(eff or [])


def pattern(pid, rows):
    body = b""
    for row in rows:
        events = b"".join(row)
        body += struct.pack("<H", len(events) + 2) + events
    body = pid.encode() + struct.pack("<H", len(rows)) + body
    return chunk(b"PBOD", struct.pack("<I", len(body) + 4) + body)


def sample(index, values, loops):
    h = bytearray(96)
    h[0] = 0x80 if loops else 0
    h[1:9] = b"BENCHSMP"
    h[9:13] = b"INS%d" % index
    name = b"sample%d" % index
    h[13:13 + len(name)] = name
    h[52:54] = struct.pack("<H", index)
    h[54:58] = struct.pack("<I", len(values))
    if loops:
        h[62:66] = struct.pack("<I", len(values))
    h[68] = 127
    h[73:77] = struct.pack("<I", 8363)
    return chunk(b"DSMP", bytes(h) + differences(values))


def module(patterns, orders, speed=6, tempo=125):
    data = b"FILE" + chunk(b"TITL", b"bench") + chunk(b"SDFT", b"MAINSONG")
    for pid, rows in patterns:
        data += pattern(pid, rows)
    ops = b""
    for ch, pan in enumerate([0x3F, 0xC1, 0x3F, 0xC1]):
        ops += bytes([0x0D, ch, pan, 0])
    ops += bytes([0x07, speed, 0x08, tempo])
    for o in orders:
        ops += b"\x01" + o.encode()
    ops = struct.pack("<H", len(orders) + 7) + ops + b"\x00"
    data += chunk(b"SONG", b"MAINSONG \x01\x04" + chunk(b"DATE", b"940101") + chunk(b"OPLH", ops))
    data += sample(0, SINE, True) + sample(1, SQUARE, False)
    return b"PSM " + struct.pack("<I", len(data) + 4 - 12) + data


def rows64(cells):
    return [cells(r) for r in range(64)]


def volume_row(r):
    if r % 16 == 0:
        return [event(0, 0x40, 0, 127)]
    if r % 16 < 8:
        return [event(0, eff=[0x04, 8] if r < 32 else [0x03, 12])]
    return [event(0, eff=[0x02, 6] if r < 32 else [0x01, 6])]


def porta_row(r):
    if r % 16 == 0:
        return [event(1, 0x40, 0, 127)]
    if r < 16:
        return [event(1, eff=[0x0C, 16])]
    if r < 32:
        return [event(1, eff=[0x0E, 24])]
    if r == 40:
        return [event(1, 0x50, 0, None, [0x0F, 12])]
    if 40 < r < 48:
        return [event(1, eff=[0x0F, 0])]
    if r >= 48:
        return [event(1, eff=[0x0B, 8])]
    return []


def vibrato_row(r):
    if r == 0:
        return [event(2, 0x45, 0, 127, [0x15, 0x48])]
    if r < 16:
        return [event(2, eff=[0x15, 0x48])]
    if r == 16:
        return [event(3, 0x37, 1, 100, [0x3D, 3])]
    if r == 24:
        return [event(3, 0x39, 1, 100, [0x3E, 90])]
    if r == 40:
        return [event(3, 0x3B, 1, 120, [0x34, 0])]
    return [event(3, 0x40, 1, 127)] if r % 4 == 0 else []


def arpeggio_row(r):
    row = [event(0, 0x40, 0, 127, [0x47, 0x37])] if r % 8 == 0 else [event(0, eff=[0x47, 0x37])]
    if r % 16 == 0:
        row.append(event(1, 0x30, 1, 127, [0x2A, 3]))
    if r % 16 == 8:
        row.append(event(2, 0x52, 0, 127, [0x29, 0, 4, 0]))
    return row


SINE = [max(-128, min(127, int(100 * math.sin(2 * math.pi * i / 32)))) for i in range(3200)]
SQUARE = [int(90 * math.exp(-i / 3000)) * (1 if (i // 20) % 2 else -1) for i in range(8000)]


def differences(values):
    data, last = bytearray(), 0
    for v in values:
        data.append((v - last) & 0xFF)
        last = v
    return bytes(data)


def align(n):
    return (n + 15) // 16 * 16


def old_module(rows, orders, speed=6, tempo=125):
    """The older layout: header, orders, pans, one pattern, sample data and
    records, each on a 16-byte boundary. `rows`: 64 lists of events, each
    (channel, note, sample, volume, effect, parameter), None for absent
    fields."""
    body = b""
    for row in rows:
        for ch, note, smp, vol, eff, param in row:
            lead = ch | (0x80 if note is not None else 0) | (0x40 if vol is not None else 0) \
                | (0x20 if eff is not None else 0)
            body += bytes([lead])
            if note is not None:
                body += bytes([note, smp])
            if vol is not None:
                body += bytes([vol])
            if eff is not None:
                body += bytes([eff, param])
        body += b"\x00"
    size = align(4 + len(body))
    pattern = struct.pack("<HBB", size, 64, 4) + body + bytes(size - 4 - len(body))
    orders_at, pans_at, patterns_at = 160, 192, 208
    at = patterns_at + len(pattern)
    data_at = []
    for values in (SINE, SQUARE):
        data_at.append(at)
        at = align(at + len(values))
    records_at = at
    out = bytearray(records_at + 2 * 64)
    out[0:4] = b"PSM\xfe"
    out[4:7] = b"old"
    out[63] = 0x1A
    struct.pack_into("<BBBBBBHHHHHHIIIIII", out, 64, 0, 0x10, 0, speed, tempo, 64, len(orders),
                     len(orders), 1, 2, 4, 4, orders_at, pans_at, patterns_at, records_at, 0,
                     len(pattern))
    out[orders_at - 4:orders_at] = b"PORD"
    out[orders_at:orders_at + len(orders)] = bytes(orders)
    out[pans_at - 4:pans_at + 4] = b"PPAN" + bytes([11, 4, 11, 4])
    out[patterns_at - 4:patterns_at] = b"PPAT"
    out[patterns_at:patterns_at + len(pattern)] = pattern
    for i, (values, loops) in enumerate(((SINE, True), (SQUARE, False))):
        out[data_at[i]:data_at[i] + len(values)] = differences(values)
        r = records_at + 64 * i
        out[r:r + 8] = b"BENCH.%02d" % i
        struct.pack_into("<IIHBIIIBBH", out, r + 37, data_at[i], 0, i + 1, 0x80 if loops else 0,
                         len(values), 0, len(values) if loops else 0, 0, 64, 8363)
    out[records_at - 4:records_at] = b"PSAH"
    return bytes(out)


def old_row(r):
    if r in (0, 24):
        return [(0, 36, 1, 48, None, None), (1, 24, 2, 64, None, None)]
    if r < 8:
        return [(0, None, None, None, 0x04, 2)]                       # volume slide down
    if r < 16:
        return [(0, None, None, None, 0x0B, 6 if r < 12 else 0x0A)]   # portamento up
    if r == 16:
        return [(0, 40, 1, None, 0x3C, 4)]                           # speed 4
    if r < 24:
        return [(0, None, None, None, 0x14, 0x48)]                    # vibrato
    if r == 28:
        return [(0, None, None, None, 0x34, 0)]                       # pattern loop start
    if r == 31:
        return [(0, None, None, None, 0x34, 2)]                       # twice more
    if r == 32:
        return [(1, 31, 2, None, 0x3D, 100)]                          # tempo 100
    if r == 36:
        return [(1, None, None, None, 0x35, 3)]                       # pattern delay
    if 40 <= r < 48:
        return [(1, None, None, None, 0x0D, 5)]                       # portamento down
    if r == 48:
        return [(0, 36, 1, 64, 0x33, 4)]                              # break to row 4
    return []


def main():
    if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
        sys.exit(__doc__)
    out = os.path.join(sys.argv[1], "psm")
    os.makedirs(out, exist_ok=True)
    vol = ("P0  ", rows64(volume_row))
    por = ("P1  ", rows64(porta_row))
    vib = ("P2  ", rows64(vibrato_row))
    arp = ("P3  ", rows64(arpeggio_row))
    songs = {
        "vol.psm": ([vol], ["P0  "]),
        "porta.psm": ([por], ["P1  "]),
        "vib.psm": ([vib], ["P2  ", "P2  "]),
        "arp.psm": ([arp], ["P3  "]),
        "all.psm": ([vol, por, vib, arp], ["P0  ", "P1  ", "P2  ", "P3  ", "P0  "]),
    }
    for name, (patterns, orders) in songs.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(module(patterns, orders))
    with open(os.path.join(out, "old.psm"), "wb") as f:
        f.write(old_module([old_row(r) for r in range(64)], [0, 0]))


if __name__ == "__main__":
    main()
