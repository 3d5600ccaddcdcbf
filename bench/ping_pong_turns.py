#!/usr/bin/env python3
"""Shows which frames openmpt123 and libxmp play around the turning points
of a ping-pong loop, for an XM and an IT module made here: one 8-bit sample
whose frame k holds the value k + 1, one note played at the sample's own
rate, rendered in mono at that rate with nearest-neighbour interpolation and
no volume ramping, so that each output frame is one source frame. Printed:
the frame numbers each player plays, and the length of one back-and-forth.

Usage: bench/ping_pong_turns.py [--frames N] [--loop START END] [--rate HZ]
       (--rate at twice 8363 shows the turns at half a frame per step)
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_xm_songs as xm  # noqa: E402

C4_RATE = 8363


def values(frames):
    return [(k + 1) * 6 for k in range(frames)]  # 6 .. below 128


def write_xm(path, frames, start, end):
    class PingPong(xm.Sample):
        def header(self):
            h = bytearray(super().header())
            h[14] = (h[14] & ~3) | 2  # loop type: ping-pong
            return bytes(h)
    sample = PingPong("pp", [v / 127 for v in values(frames)], loop=(start, end))
    p = xm.Pattern(64, 1)
    p.put(0, 0, xm.NOTE_C4, 1)
    xm.write_xm(path, "pp", 1, [0], [p], [xm.Instrument("pp", [sample])], speed=31, bpm=32)


def write_it(path, frames, start, end):
    orders = bytes([0, 255])
    head = b"IMPM" + b"pp".ljust(26, b"\0")
    head += struct.pack("<HHHHHHHHH", 0x1004, len(orders), 0, 1, 1, 0x0214, 0x0214, 0x09, 0)
    head += bytes([128, 48, 31, 32, 128, 0]) + struct.pack("<HII", 0, 0, 0)
    head += bytes([32] * 64) + bytes([64] * 64)
    sample_at = len(head) + len(orders) + 8
    pattern_at = sample_at + 0x50
    cells = bytes([0x81, 0x03, 60, 1]) + bytes(63)  # C-5, sample 1, then 63 empty rows
    pattern = struct.pack("<HH4x", len(cells), 64) + cells
    data_at = pattern_at + len(pattern)
    # Flags: data, loop, ping-pong; signed 8-bit data.
    sample = b"IMPS" + bytes(12) + bytes([0, 64, 0x51, 64]) + b"pp".ljust(26, b"\0") + bytes([0x01, 32])
    sample += struct.pack("<IIIIIII", frames, start, end, C4_RATE, 0, 0, data_at) + bytes(4)
    body = head + orders + struct.pack("<II", sample_at, pattern_at) + sample + pattern
    with open(path, "wb") as f:
        f.write(body + bytes(values(frames)))


def frames_played(wav_path, count):
    with wave.open(wav_path) as w:
        data = w.readframes(w.getnframes())
    out = struct.unpack("<%dh" % (len(data) // 2), data)
    first = next((i for i, v in enumerate(out) if v != 0), None)
    if first is None:
        return []
    unit = out[first]  # frame 0, value 1
    return [round(v / unit) - 1 for v in out[first:first + count]]


def cycle(seq, skip):
    """The shortest period of the sequence after `skip` frames."""
    tail = seq[skip:]
    for p in range(1, len(tail) // 3):
        if all(tail[i] == tail[i + p] for i in range(len(tail) - p)):
            return p
    return None


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--frames", type=int, default=16)
    p.add_argument("--loop", type=int, nargs=2, default=(4, 12), metavar=("START", "END"))
    p.add_argument("--rate", type=int, default=C4_RATE)
    p.add_argument("--show", type=int, default=48, help="frames printed")
    args = p.parse_args()
    start, end = args.loop
    step = args.rate // C4_RATE or 1
    print(f"sample of {args.frames} frames, ping-pong loop [{start}, {end}), {args.rate} Hz")
    with tempfile.TemporaryDirectory() as work:
        for kind, write in (("xm", write_xm), ("it", write_it)):
            module = os.path.join(work, "t." + kind)
            write(module, args.frames, start, end)
            runs = {
                "openmpt123": (["openmpt123", "--render", "--quiet", "--force", "--samplerate", str(args.rate),
                                "--channels", "1", "--no-float", "--filter", "1", "--ramping", "0",
                                "--output-type", "wav", module], module + ".wav"),
                "libxmp": (["xmp", "-q", "-f", str(args.rate), "-m", "-i", "nearest", "-t", "2", "-o",
                            module + ".x.wav", module], module + ".x.wav"),
            }
            for player, (argv, wav_path) in runs.items():
                r = subprocess.run(argv, capture_output=True)
                if r.returncode != 0 or not os.path.exists(wav_path):
                    print(f"{kind} {player:10s} failed")
                    continue
                seq = frames_played(wav_path, 400)
                period = cycle(seq, 4 * args.frames * step)
                cycle_text = f"{period / step:g} frames" if period else "?"
                print(f"{kind} {player:10s} back-and-forth {cycle_text:12s} {seq[:args.show]}")


if __name__ == "__main__":
    main()
