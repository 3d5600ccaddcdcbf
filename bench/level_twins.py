#!/usr/bin/env python3
"""Shows why vrkplay cannot match openmpt123's level on some corpus songs:
each is paired with a twin, the same module with one source field changed,
that tovrk converts to the very same VRK bytes. openmpt123 plays song and
twin at different levels; vrkplay sees one VRK file and plays both alike, so
no rule made from the VRK file's fields can come near both.

Per pair it prints the field changed, whether the two VRK files are equal,
openmpt123's level of the song and of its twin, vrkplay's level, and
vrkplay's distance from each (dBFS: the energy of both sides over the first
--seconds, as bench/play_compare.py measures it).

A second table, where the xmp program (libxmp's player) is installed, sets
three players side by side on songs where openmpt123 stands alone: the
levels of vrkplay, libxmp and openmpt123, beside a song of the same format
that all three play alike.

    bench/level_twins.py [--build DIR] [--corpus DIR] [--seconds N]
"""

import argparse
import hashlib
import math
import os
import shutil
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from play_compare import find_programs, read_wav16, run  # noqa: E402


def mod_as_four_channels(data):
    """A 2CHN MOD as an M.K. one whose channels 3 and 4 stay empty."""
    if data[1080:1084] != b"2CHN":
        raise ValueError("not a 2CHN module")
    patterns = max(data[952:1080]) + 1
    body = data[1084:1084 + patterns * 64 * 8]
    out = bytearray(data[:1080]) + b"M.K."
    for row in range(patterns * 64):
        out += body[row * 8:row * 8 + 8] + bytes(8)
    return bytes(out + data[1084 + patterns * 64 * 8:])


def with_byte(offset, value, expected=None):
    def change(data):
        if expected is not None and data[offset] != expected:
            raise ValueError(f"byte {offset:#x} is {data[offset]:#04x}, not {expected:#04x}")
        out = bytearray(data)
        out[offset] = value
        return bytes(out)
    return change


def it_mix_volume(value):
    """The mix volume in the header and, where a later tracker stored its own
    copy behind the module (its "sample pre-amp", tag ".APS"), there too."""
    header = with_byte(0x31, value, 128)

    def change(data):
        out = bytearray(header(data))
        at = out.rfind(b".APS\x04\x00")
        if at >= 0:
            struct.pack_into("<I", out, at + 6, value)
        return bytes(out)
    return change


# (corpus file, what the twin changes, how)
TWINS = [
    ("mod/x2chn_brainless.mod", "declared channels 2 -> 4 (2CHN -> M.K.)", mod_as_four_channels),
    ("it/Fight2.it", "mix volume 128 -> 48", it_mix_volume(48)),
    ("it/asikwp_-_fc-freedrive_chiptune.it", "mix volume 128 -> 48", it_mix_volume(48)),
    ("s3m/big_assault.s3m", "master volume 39 -> 48 (stereo)", with_byte(0x33, 0xB0, 0xA7)),
    ("s3m/ritam_mono.s3m", "master volume 112 -> 48 (mono)", with_byte(0x33, 0x30, 0x70)),
]


# Songs the players part on, each after a song of its format for comparison.
SIDE_BY_SIDE = ["stm/fracture.stm", "stm/st22_tempo.stm", "stm/jump_st2_break.stm",
                "med/wizardry_mmd0.med", "med/anna_mmd1.med"]


def level_db(wav, seconds=None):
    """dBFS of a WAV file, over its first `seconds` when given."""
    samples, channels, rate = read_wav16(wav)
    if seconds is not None:
        samples = samples[:int(seconds * rate) * channels]
    frames = max(1, len(samples) // channels)
    energy = sum(v * v for v in samples) / frames
    return 10 * math.log10(energy / 32768 / 32768) if energy > 0 else float("-inf")


def openmpt_level(args, module):
    run([args.openmpt, "--render", "--quiet", "--force", "--subsong", "0", "--samplerate",
         "22050", "--channels", "2", "--no-float", "--output-type", "wav", "--end-time",
         str(args.seconds), module])
    wav = module + ".wav"
    return level_db(wav) if os.path.exists(wav) else float("nan")


def convert(args, module):
    vrk = module + ".vrk"
    r = run([args.tovrk, module, vrk])
    if r.returncode != 0:
        raise RuntimeError(f"tovrk {os.path.basename(module)}: {r.stderr.strip()}")
    with open(vrk, "rb") as f:
        return vrk, hashlib.sha256(f.read()).hexdigest()


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(root, "build-play"))
    p.add_argument("--corpus", default=os.path.join(root, "..", "shared", "corpus"))
    p.add_argument("--seconds", type=float, default=60)
    args = p.parse_args()
    find_programs(args)
    if not args.openmpt:
        sys.exit("openmpt123 is not installed")
    work = tempfile.mkdtemp(prefix="level_twins_")
    print(f"{'song':34} {'twin':40} {'VRK':5} {'openmpt123':>10} {'twin':>7} {'vrkplay':>8}"
          f" {'-song':>6} {'-twin':>6}")
    try:
        for name, what, change in TWINS:
            path = os.path.join(args.corpus, name)
            with open(path, "rb") as f:
                data = f.read()
            base = os.path.basename(name)
            stem, ext = os.path.splitext(base)
            song = os.path.join(work, base)
            twin = os.path.join(work, stem + ".twin" + ext)
            with open(song, "wb") as f:
                f.write(data)
            with open(twin, "wb") as f:
                f.write(change(data))
            vrk, song_hash = convert(args, song)
            _, twin_hash = convert(args, twin)
            ours = vrk + ".wav"
            run([args.vrkplay, vrk, "-o", ours, "--rate", "22050", "--seconds", str(args.seconds)])
            ours_db = level_db(ours)
            song_db, twin_db = openmpt_level(args, song), openmpt_level(args, twin)
            same = "equal" if song_hash == twin_hash else "DIFF"
            print(f"{base[:34]:34} {what[:40]:40} {same:5} {song_db:10.2f} {twin_db:7.2f}"
                  f" {ours_db:8.2f} {ours_db - song_db:+6.2f} {ours_db - twin_db:+6.2f}", flush=True)
        xmp = shutil.which("xmp")
        if xmp:
            print()
            print(f"{'song':34} {'vrkplay':>8} {'libxmp':>8} {'openmpt123':>10} {'-libxmp':>8}"
                  f" {'-openmpt':>8}")
            for name in SIDE_BY_SIDE:
                song = os.path.join(work, os.path.basename(name))
                shutil.copyfile(os.path.join(args.corpus, name), song)
                vrk, _ = convert(args, song)
                run([args.vrkplay, vrk, "-o", vrk + ".wav", "--rate", "22050", "--seconds",
                     str(args.seconds)])
                ours_db = level_db(vrk + ".wav")
                run([xmp, "--norc", "-q", "-f", "22050", "-t", str(math.ceil(args.seconds)), "-d", "wav",
                     "-o", song + ".xmp.wav", song])
                xmp_db = level_db(song + ".xmp.wav", args.seconds)
                ref_db = openmpt_level(args, song)
                print(f"{os.path.basename(name)[:34]:34} {ours_db:8.2f} {xmp_db:8.2f} {ref_db:10.2f}"
                      f" {ours_db - xmp_db:+8.2f} {ours_db - ref_db:+8.2f}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
