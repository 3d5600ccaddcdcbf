#!/usr/bin/env python3
"""Compares vrkplay's rendering of converted corpus modules with openmpt123's
rendering of the source modules.

For each module of the corpus: tovrk converts it, vrkplay renders the VRK
file, openmpt123 renders the source (first subsong only), both mono at the same
rate. The loudness envelopes (RMS over 50 ms windows) are correlated over the
shorter of the two renderings (plainly, and in 10 s segments each shifted by
up to 1 s to the best fit, "aligned"), and the durations compared. A low
correlation or a large difference in duration points at a conversion (or
playback) fault;
libxmp's duration of the source, where libxmp is installed, is a second
opinion (the two reference players do not always agree).

Usage: bench/play_compare.py [--build DIR] [--corpus DIR] [--rate HZ]
                             [--folders mod,s3m,...] [--seconds N] [--keep DIR]
"""

import argparse
import array
import ctypes
import ctypes.util
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    try:
        import audioop  # C speed for the RMS windows where it exists
    except ImportError:
        audioop = None

FOLDERS = ["mod", "s3m", "stm", "mtm", "669", "far", "ult", "med"]


class _XmpSequence(ctypes.Structure):
    _fields_ = [("entry_point", ctypes.c_int), ("duration", ctypes.c_int)]


class _XmpModuleInfo(ctypes.Structure):
    _fields_ = [("md5", ctypes.c_ubyte * 16), ("vol_base", ctypes.c_int),
                ("mod", ctypes.c_void_p), ("comment", ctypes.c_char_p),
                ("num_sequences", ctypes.c_int), ("seq_data", ctypes.POINTER(_XmpSequence))]


def load_libxmp():
    """libxmp, a second independent player, for its idea of each song's
    duration (first sequence); None when it is not installed."""
    name = ctypes.util.find_library("xmp")
    if not name:
        return None
    try:
        lib = ctypes.CDLL(name)
    except OSError:
        return None
    lib.xmp_create_context.restype = ctypes.c_void_p
    lib.xmp_load_module.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    lib.xmp_get_module_info.argtypes = [ctypes.c_void_p, ctypes.POINTER(_XmpModuleInfo)]
    lib.xmp_release_module.argtypes = [ctypes.c_void_p]
    lib.xmp_free_context.argtypes = [ctypes.c_void_p]
    return lib


def libxmp_seconds(lib, path):
    if lib is None:
        return None
    ctx = lib.xmp_create_context()
    try:
        if lib.xmp_load_module(ctx, path.encode()) != 0:
            return None
        info = _XmpModuleInfo()
        lib.xmp_get_module_info(ctx, ctypes.byref(info))
        seconds = info.seq_data[0].duration / 1000 if info.num_sequences > 0 else None
        lib.xmp_release_module(ctx)
        return seconds
    finally:
        lib.xmp_free_context(ctx)
WINDOW_SECONDS = 0.05


def read_wav_mono16(path):
    """Samples of a 16-bit mono PCM WAV file, and its rate."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a WAV file")
    pos, rate, channels, bits, pcm = 12, 0, 0, 0, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], int.from_bytes(data[pos + 4:pos + 8], "little")
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            channels = int.from_bytes(body[2:4], "little")
            rate = int.from_bytes(body[4:8], "little")
            bits = int.from_bytes(body[14:16], "little")
        elif cid == b"data":
            pcm = body
        pos += 8 + size + (size & 1)
    if pcm is None or channels != 1 or bits != 16:
        raise ValueError(f"{path}: want 16-bit mono PCM (channels {channels}, bits {bits})")
    return pcm[: len(pcm) // 2 * 2], rate


def envelope(pcm, rate):
    """RMS of each 50 ms window."""
    step = int(rate * WINDOW_SECONDS) * 2
    out = []
    if audioop is not None:
        for i in range(0, len(pcm) - step + 1, step):
            out.append(audioop.rms(pcm[i:i + step], 2))
        return out
    samples = array.array("h")
    samples.frombytes(pcm)
    n = step // 2
    for i in range(0, len(samples) - n + 1, n):
        out.append(math.sqrt(sum(v * v for v in samples[i:i + n]) / n))
    return out


def correlation(a, b):
    n = min(len(a), len(b))
    if n < 2:
        return float("nan")
    a, b = a[:n], b[:n]
    ma, mb = sum(a) / n, sum(b) / n
    cov = sum((x - ma) * (y - mb) for x, y in zip(a, b))
    va = sum((x - ma) ** 2 for x in a)
    vb = sum((y - mb) ** 2 for y in b)
    if va == 0 or vb == 0:
        return float("nan")
    return cov / math.sqrt(va * vb)


def aligned_correlation(a, b, segment=200, max_lag=20):
    """Mean over 10 s segments of the best correlation within +-1 s: players
    that round the tick length differently, or time a source's tempo by its
    own table, drift apart slowly, which the plain correlation punishes over
    a long song."""
    n = min(len(a), len(b))
    segment = min(segment, n)
    values = []
    for s in range(0, max(n - segment, 0) + 1, segment):
        best = float("nan")
        for lag in range(-max_lag, max_lag + 1):
            i, j = s + max(lag, 0), s + max(-lag, 0)
            if i + segment > len(a) or j + segment > len(b):
                continue
            c = correlation(a[i:i + segment], b[j:j + segment])
            if not math.isnan(c) and (math.isnan(best) or c > best):
                best = c
        if not math.isnan(best):
            values.append(best)
    return sum(values) / len(values) if values else float("nan")


def run(argv, **kw):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def compare(module, fmt, args, work):
    name = os.path.basename(module)
    local = os.path.join(work, name)
    shutil.copyfile(module, local)
    vrk = os.path.join(work, name + ".vrk")
    r = run([args.tovrk, local, vrk])
    if r.returncode != 0 or not os.path.exists(vrk):
        return {"file": name, "fmt": fmt, "error": "tovrk: " + (r.stderr.strip() or r.stdout.strip())}
    ours = os.path.join(work, name + ".vrkplay.wav")
    r = run([args.vrkplay, vrk, "-o", ours, "--mono", "--rate", str(args.rate),
             "--seconds", str(args.seconds)])
    if r.returncode != 0:
        return {"file": name, "fmt": fmt, "error": "vrkplay: " + r.stderr.strip()}
    result = {"file": name, "fmt": fmt}
    pcm, rate = read_wav_mono16(ours)
    result["ours_s"] = len(pcm) / 2 / rate
    result["xmp_s"] = libxmp_seconds(args.libxmp, local)
    if not args.openmpt:
        return result
    r = run([args.openmpt, "--render", "--quiet", "--force", "--subsong", "0", "--samplerate",
             str(args.rate), "--channels", "1", "--no-float", "--output-type", "wav",
             "--end-time", str(args.seconds), local])
    ref = local + ".wav"
    if r.returncode != 0 or not os.path.exists(ref):
        result["ref_error"] = "openmpt123: " + (r.stderr.strip().splitlines() or ["failed"])[-1]
        return result
    ref_pcm, ref_rate = read_wav_mono16(ref)
    result["ref_s"] = len(ref_pcm) / 2 / ref_rate
    ours_env, ref_env = envelope(pcm, rate), envelope(ref_pcm, ref_rate)
    result["silent"] = max(ours_env, default=0) == 0
    result["ref_silent"] = max(ref_env, default=0) == 0
    result["corr"] = correlation(ours_env, ref_env)
    result["aligned"] = aligned_correlation(ours_env, ref_env)
    for path in (ours, ref):
        if not args.keep:
            os.remove(path)
    return result


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(root, "build-play"))
    p.add_argument("--corpus", default=os.path.join(root, "..", "shared", "corpus"))
    p.add_argument("--rate", type=int, default=22050)
    p.add_argument("--folders", default=",".join(FOLDERS))
    p.add_argument("--seconds", type=float, default=900)
    p.add_argument("--keep", help="keep the renderings in this directory")
    args = p.parse_args()
    args.tovrk = os.path.join(args.build, "tovrk")
    args.vrkplay = os.path.join(args.build, "vrkplay")
    for exe in (args.tovrk, args.vrkplay):
        if not os.access(exe, os.X_OK):
            sys.exit(f"{exe} is missing: build the tovrk and vrkplay targets")
    args.openmpt = shutil.which("openmpt123")
    args.libxmp = load_libxmp()
    if not args.openmpt:
        print("openmpt123 not found: durations of vrkplay only, no comparison")

    work = args.keep or tempfile.mkdtemp(prefix="play_compare_")
    os.makedirs(work, exist_ok=True)
    results = []
    try:
        for fmt in args.folders.split(","):
            folder = os.path.join(args.corpus, fmt)
            if not os.path.isdir(folder):
                continue
            for name in sorted(os.listdir(folder)):
                res = compare(os.path.join(folder, name), fmt, args, work)
                results.append(res)
                print(line(res), flush=True)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    summary(results)


def line(r):
    head = f"{r['fmt']:4} {r['file'][:34]:34}"
    if "error" in r:
        return f"{head} FAILED {r['error']}"
    text = f"{head} vrkplay {r['ours_s']:7.1f}s"
    if r.get("xmp_s") is not None:
        text += f"  libxmp {r['xmp_s']:7.1f}s"
    if "ref_error" in r:
        return f"{text}  reference {r['ref_error']}"
    if "ref_s" in r:
        text += f"  openmpt123 {r['ref_s']:7.1f}s  diff {r['ours_s'] - r['ref_s']:+7.1f}s"
        if r["silent"]:
            return text + "  vrkplay silent (no samples with data?)"
        if r["ref_silent"]:
            return text + "  openmpt123 silent (instruments it does not play?)"
        text += f"  envelope r={r['corr']:+.2f} aligned {r['aligned']:+.2f}"
        if not (r["aligned"] >= 0.5) or abs(r["ours_s"] - r["ref_s"]) > 0.1 * max(r["ref_s"], 10):
            text += "  <-- look"
    return text


def summary(results):
    print()
    print(f"{'format':6} {'files':>5} {'failed':>6} {'median r':>9} {'aligned':>8} {'mean':>6}"
          f" {'<0.5':>5} {'median |dt|':>12} {'|dt|>10%':>9}")
    for fmt in FOLDERS + ["all"]:
        rs = [r for r in results if fmt == "all" or r["fmt"] == fmt]
        if not rs:
            continue
        failed = sum(1 for r in rs if "error" in r)
        cmp = [r for r in rs if "corr" in r and not r["silent"] and not r["ref_silent"] and not math.isnan(r["aligned"])]
        corr = [r["corr"] for r in cmp]
        aligned = [r["aligned"] for r in cmp]
        dts = [abs(r["ours_s"] - r["ref_s"]) for r in cmp]
        far = sum(1 for r in cmp if abs(r["ours_s"] - r["ref_s"]) > 0.1 * max(r["ref_s"], 10))
        if corr:
            print(f"{fmt:6} {len(rs):5} {failed:6} {statistics.median(corr):9.2f}"
                  f" {statistics.median(aligned):8.2f} {statistics.mean(aligned):6.2f}"
                  f" {sum(1 for c in aligned if c < 0.5):5} {statistics.median(dts):11.1f}s {far:9}")
        else:
            print(f"{fmt:6} {len(rs):5} {failed:6} {'-':>9} {'-':>8} {'-':>6} {'-':>5} {'-':>12} {'-':>9}")


if __name__ == "__main__":
    main()
