#!/usr/bin/env python3
"""Compares vrkplay's rendering of converted corpus modules with openmpt123's
rendering of the source modules.

For each module of the corpus: tovrk converts it, vrkplay renders the VRK
file, openmpt123 renders the source (first subsong only, `--subsong 0`), both
in stereo at the same rate, for the first --seconds seconds (60 by default).
Printed per module:

- duration: vrkplay's whole song against openmpt123's duration of the first
  subsong (and libxmp's, where it is installed, as a second opinion);
- correlation of the loudness envelopes (RMS of 0.1 s windows) after the
  best time scale within +-2 %: openmpt123 rounds every tick down to whole
  output frames, so its song runs slightly fast and a plain correlation
  drifts apart over a long song;
- level: vrkplay's RMS over openmpt123's, in dB;
- clipping: the share of output samples at full scale in openmpt123's
  rendering, and of samples that reached vrkplay's limiter (from its summary).

A module passes when the durations agree within 2 %, the correlation is at
least 0.9, the level is within 3 dB and vrkplay has no clipping where
openmpt123 has none; the others are marked.

With --xmp, libxmp's player (the xmp program) renders each module as well,
and each line ends with vrkplay's correlation and level against it: a second
opinion where openmpt123 stands alone.

Usage: bench/play_compare.py [--build DIR] [--corpus DIR] [--rate HZ]
                             [--folders mod,s3m,...] [--seconds N] [--keep DIR]
                             [--gain DB] [--segments SECONDS] [--xmp]
"""

import argparse
import array
import ctypes
import ctypes.util
import fnmatch
import math
import os
import re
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

# A folder of the corpus, or a folder and a pattern of names in it: the
# older PSM layout lies among other files in other/.
FOLDERS = ["mod", "s3m", "stm", "mtm", "669", "far", "ult", "med", "xm", "it", "psm", "other/*.psm"]
WINDOW_SECONDS = 0.1   # envelope window
BIN_SECONDS = 0.005    # resolution of the energy sums the windows are cut from
MAX_SCALE = 0.02       # time scales tried: 1 - MAX_SCALE .. 1 + MAX_SCALE
SCALE_STEP = 0.0005

# Pass marks.
DURATION_TOLERANCE = 0.02
MIN_CORRELATION = 0.9
LEVEL_TOLERANCE_DB = 3.0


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


def read_wav16(path):
    """Interleaved samples of a 16-bit PCM WAV file (array of int16), its
    channel count and its rate."""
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
    if pcm is None or bits != 16 or channels < 1:
        raise ValueError(f"{path}: want 16-bit PCM (channels {channels}, bits {bits})")
    samples = array.array("h")
    samples.frombytes(pcm[: len(pcm) // (2 * channels) * 2 * channels])
    if sys.byteorder == "big":
        samples.byteswap()
    return samples, channels, rate


def energy_bins(samples, channels, rate):
    """Cumulative energy (sum of squares of all channels, full scale = 1) at
    the edges of BIN_SECONDS bins: cum[i] is the energy before bin i."""
    frames_per_bin = max(1, int(round(rate * BIN_SECONDS)))
    step = frames_per_bin * channels
    raw = samples.tobytes()
    cum = [0.0]
    total = 0.0
    scale = 1.0 / (32768.0 * 32768.0)
    for i in range(0, len(samples) - step + 1, step):
        if audioop is not None:
            r = audioop.rms(raw[2 * i:2 * (i + step)], 2)
            e = r * r * step * scale
        else:
            e = sum(v * v for v in samples[i:i + step]) * scale
        total += e
        cum.append(total)
    return cum, frames_per_bin / rate


def energy_at(cum, bin_seconds, t):
    """Cumulative energy up to time t, linear within a bin."""
    x = t / bin_seconds
    i = int(x)
    if i >= len(cum) - 1:
        return cum[-1]
    return cum[i] + (cum[i + 1] - cum[i]) * (x - i)


def envelope(cum, bin_seconds, windows, scale=1.0):
    """RMS of `windows` windows of WINDOW_SECONDS of reference time, each read
    at time x scale."""
    out = []
    for k in range(windows):
        t0, t1 = k * WINDOW_SECONDS * scale, (k + 1) * WINDOW_SECONDS * scale
        e = energy_at(cum, bin_seconds, t1) - energy_at(cum, bin_seconds, t0)
        out.append(math.sqrt(max(e, 0.0) / (t1 - t0)))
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


def best_scaled_correlation(ours, ref):
    """The correlation of the envelopes at the time scale (ours = ref x
    scale) within +-MAX_SCALE that fits best, and that scale. Only the time
    both renderings cover is compared."""
    ours_cum, ours_bin = ours
    ref_cum, ref_bin = ref
    ours_len = (len(ours_cum) - 1) * ours_bin
    ref_len = (len(ref_cum) - 1) * ref_bin
    ref_env_all = envelope(ref_cum, ref_bin, int(ref_len / WINDOW_SECONDS))
    best, best_scale = float("nan"), 1.0
    steps = int(round(MAX_SCALE / SCALE_STEP))
    for s in range(-steps, steps + 1):
        scale = 1.0 + s * SCALE_STEP
        windows = min(len(ref_env_all), int(ours_len / (WINDOW_SECONDS * scale)))
        c = correlation(envelope(ours_cum, ours_bin, windows, scale), ref_env_all[:windows])
        if not math.isnan(c) and (math.isnan(best) or c > best):
            best, best_scale = c, scale
    return best, best_scale


def segment_correlations(ours, ref, scale, seconds):
    """Per stretch of `seconds` of reference time: its start, the envelope
    correlation there at the song's time scale, and the level difference in
    dB, to show where two renderings part."""
    ours_cum, ours_bin = ours
    ref_cum, ref_bin = ref
    ours_len = (len(ours_cum) - 1) * ours_bin
    ref_len = (len(ref_cum) - 1) * ref_bin
    windows = min(int(ref_len / WINDOW_SECONDS), int(ours_len / (WINDOW_SECONDS * scale)))
    a = envelope(ours_cum, ours_bin, windows, scale)
    b = envelope(ref_cum, ref_bin, windows)
    per = max(2, int(round(seconds / WINDOW_SECONDS)))
    out = []
    for k in range(0, windows, per):
        sa, sb = a[k:k + per], b[k:k + per]
        ea, eb = sum(v * v for v in sa), sum(v * v for v in sb)
        db = 10 * math.log10(ea / eb) if ea > 0 and eb > 0 else float("nan")
        out.append((k * WINDOW_SECONDS, correlation(sa, sb), db))
    return out


def rms(cum, bin_seconds, seconds):
    e = energy_at(cum, bin_seconds, seconds)
    return math.sqrt(e / seconds) if seconds > 0 else 0.0


def full_scale_count(samples):
    return samples.count(32767) + samples.count(-32768) + samples.count(-32767)


def run(argv, **kw):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


SUMMARY = re.compile(r"peak (?P<peak>[-+]?[\d.]+|-inf) dBFS, (?P<clipped>\d+) clipped")


def render_ours(args, vrk, wav, seconds=None):
    argv = [args.vrkplay, vrk, "-o", wav, "--rate", str(args.rate)]
    if seconds is not None:
        argv += ["--seconds", str(seconds)]
    if args.gain is not None:
        argv += ["--gain", str(args.gain)]
    return run(argv)


def openmpt_seconds(args, path):
    r = run([args.openmpt, "--info", "--subsong", "0", path])
    m = re.search(r"Duration\.*: (?:(\d+):)?(\d+):(\d+(?:\.\d+)?)", r.stdout + r.stderr)
    if not m:
        return None
    h = int(m.group(1) or 0)
    return h * 3600 + int(m.group(2)) * 60 + float(m.group(3))


def compare(module, fmt, args, work):
    name = os.path.basename(module)
    local = os.path.join(work, name)
    shutil.copyfile(module, local)
    vrk = os.path.join(work, name + ".vrk")
    r = run([args.tovrk, local, vrk])
    if r.returncode != 0 or not os.path.exists(vrk):
        return {"file": name, "fmt": fmt, "error": "tovrk: " + (r.stderr.strip() or r.stdout.strip())}
    result = {"file": name, "fmt": fmt}
    # The whole song for its duration, then the compared stretch.
    whole = os.path.join(work, name + ".whole.wav")
    r = render_ours(args, vrk, whole, args.longest)
    if r.returncode != 0:
        return {"file": name, "fmt": fmt, "error": "vrkplay: " + r.stderr.strip()}
    samples, channels, rate = read_wav16(whole)
    result["ours_s"] = len(samples) / channels / rate
    os.remove(whole)
    ours = os.path.join(work, name + ".vrkplay.wav")
    r = render_ours(args, vrk, ours, args.seconds)
    m = SUMMARY.search(r.stdout)
    result["ours_clipped"] = int(m.group("clipped")) if m else None
    result["ours_peak"] = m.group("peak") if m else None
    result["xmp_s"] = libxmp_seconds(args.libxmp, local)
    if not args.openmpt:
        return result
    result["ref_s"] = openmpt_seconds(args, local)
    r = run([args.openmpt, "--render", "--quiet", "--force", "--subsong", "0", "--samplerate",
             str(args.rate), "--channels", "2", "--no-float", "--output-type", "wav",
             "--end-time", str(args.seconds), local])
    ref = local + ".wav"
    if r.returncode != 0 or not os.path.exists(ref):
        result["ref_error"] = "openmpt123: " + (r.stderr.strip().splitlines() or ["failed"])[-1]
        return result
    ours_samples, ours_channels, ours_rate = read_wav16(ours)
    ref_samples, ref_channels, ref_rate = read_wav16(ref)
    result["samples"] = len(ours_samples)
    result["ref_clipped"] = full_scale_count(ref_samples)
    result["ref_samples"] = len(ref_samples)
    ours_bins = energy_bins(ours_samples, ours_channels, ours_rate)
    ref_bins = energy_bins(ref_samples, ref_channels, ref_rate)
    span = min((len(ours_bins[0]) - 1) * ours_bins[1], (len(ref_bins[0]) - 1) * ref_bins[1])
    ours_rms, ref_rms = rms(*ours_bins, span), rms(*ref_bins, span)
    result["silent"] = ours_rms == 0
    result["ref_silent"] = ref_rms == 0
    if ours_rms > 0 and ref_rms > 0:
        result["level_db"] = 20 * math.log10(ours_rms / ref_rms)
    result["corr"], result["scale"] = best_scaled_correlation(ours_bins, ref_bins)
    if args.segments:
        result["segments"] = segment_correlations(ours_bins, ref_bins, result["scale"],
                                                  args.segments)
    if args.xmp:
        second = local + ".xmp.wav"
        run([args.xmp, "--norc", "-q", "-f", str(args.rate), "-t", str(int(math.ceil(args.seconds))),
             "-d", "wav", "-o", second, local])
        if os.path.exists(second):
            xmp_samples, xmp_channels, xmp_rate = read_wav16(second)
            xmp_samples = xmp_samples[:int(args.seconds * xmp_rate) * xmp_channels]
            xmp_bins = energy_bins(xmp_samples, xmp_channels, xmp_rate)
            xmp_span = min((len(ours_bins[0]) - 1) * ours_bins[1], (len(xmp_bins[0]) - 1) * xmp_bins[1])
            ours_at, xmp_rms = rms(*ours_bins, xmp_span), rms(*xmp_bins, xmp_span)
            if ours_at > 0 and xmp_rms > 0:
                result["xmp_db"] = 20 * math.log10(ours_at / xmp_rms)
                result["xmp_corr"], _ = best_scaled_correlation(ours_bins, xmp_bins)
            if not args.keep:
                os.remove(second)
    for path in (ours, ref):
        if not args.keep:
            os.remove(path)
    return result


def shortfalls(r):
    """What keeps a module from passing, as short words."""
    out = []
    if "ref_s" not in r or r.get("ref_s") is None:
        return out
    if abs(r["ours_s"] - r["ref_s"]) > DURATION_TOLERANCE * r["ref_s"]:
        out.append("duration")
    if not (r.get("corr", float("nan")) >= MIN_CORRELATION):
        out.append("correlation")
    if "level_db" not in r or abs(r["level_db"]) > LEVEL_TOLERANCE_DB:
        out.append("level")
    if r.get("ours_clipped") and not r.get("ref_clipped"):
        out.append("clipping")
    return out


def percent(count, total):
    return 100.0 * count / total if total else 0.0


def line(r):
    head = f"{r['fmt']:4} {r['file'][:30]:30}"
    if "error" in r:
        return f"{head} FAILED {r['error']}"
    text = f"{head} {r['ours_s']:7.1f}s"
    if "ref_error" in r:
        return f"{text}  reference {r['ref_error']}"
    if r.get("ref_s") is None:
        return text
    text += f" {r['ref_s']:7.1f}s {100 * (r['ours_s'] / r['ref_s'] - 1) if r['ref_s'] else 0:+6.1f}%"
    xmp = r.get("xmp_s")
    text += f" {xmp:7.1f}s" if xmp is not None else f" {'-':>8}"
    if r["silent"] or r["ref_silent"]:
        return text + ("  vrkplay silent" if r["silent"] else "  openmpt123 silent")
    text += f"  r={r['corr']:+.3f} x{r['scale']:.4f}"
    text += f"  {r.get('level_db', float('nan')):+5.1f} dB"
    ours_clip = r.get("ours_clipped")
    ours_clip_text = f"{percent(ours_clip, r['samples']):6.3f}%" if ours_clip is not None else "     ?"
    text += f"  clip {ours_clip_text} / {percent(r['ref_clipped'], r['ref_samples']):6.3f}%"
    bad = shortfalls(r)
    if bad:
        text += "  <-- " + ", ".join(bad)
    if "xmp_db" in r:
        text += f"  | libxmp r={r['xmp_corr']:+.3f} {r['xmp_db']:+5.1f} dB"
    return text


def header():
    return (f"{'fmt':4} {'module':30} {'vrkplay':>8} {'openmpt':>8} {'diff':>7} {'libxmp':>8}"
            f"  {'correlation, time scale':23}  {'level':>8}  clipping vrkplay / openmpt")


def share_of(rows, test):
    """How many of `rows` pass `test`, as "n of m (p %)"."""
    n = sum(1 for r in rows if test(r))
    return f"{n} of {len(rows)} ({percent(n, len(rows)):.1f} %)"


def summary(results):
    print()
    print(f"{'format':6} {'files':>5} {'failed':>6} {'median r':>9} {'min r':>6}"
          f" {'median dB':>10} {'max |dB|':>9} {'|dt|>2%':>8} {'short':>6}")
    formats = list(dict.fromkeys(folder_format(entry)[0] for entry in FOLDERS))
    for fmt in formats + ["all"]:
        rs = [r for r in results if fmt == "all" or r["fmt"] == fmt]
        if not rs:
            continue
        failed = sum(1 for r in rs if "error" in r)
        cmp = [r for r in rs if "corr" in r and not r["silent"] and not r["ref_silent"]
               and not math.isnan(r["corr"])]
        if not cmp:
            print(f"{fmt:6} {len(rs):5} {failed:6}")
            continue
        corr = [r["corr"] for r in cmp]
        levels = [r["level_db"] for r in cmp if "level_db" in r]
        far = sum(1 for r in cmp if "duration" in shortfalls(r))
        short = sum(1 for r in rs if "error" in r or shortfalls(r))
        print(f"{fmt:6} {len(rs):5} {failed:6} {statistics.median(corr):9.3f} {min(corr):6.3f}"
              f" {statistics.median(levels):+10.1f} {max(abs(v) for v in levels):9.1f}"
              f" {far:8} {short:6}")
    # The three figures over the modules both programs play (neither silent).
    cmp = [r for r in results if "corr" in r and not r["silent"] and not r["ref_silent"]]
    if cmp:
        def share(test):
            return share_of(cmp, test)
        print()
        print(f"compared (both play): {len(cmp)} of {len(results)} modules")
        print("duration within 2 %:  " + share(lambda r: "duration" not in shortfalls(r)))
        print("correlation >= 0.9:   " + share(lambda r: "correlation" not in shortfalls(r)))
        print("level within 3 dB:    " + share(lambda r: "level" not in shortfalls(r)))
        print("no clipping where openmpt123 has none: "
              + share(lambda r: "clipping" not in shortfalls(r)))
    # Against libxmp too (--xmp), over the modules all three play.
    second = [r for r in cmp if "xmp_db" in r]
    if second:
        def against(test):
            return share_of(second, test)
        print()
        print(f"against libxmp (all three play): {len(second)} modules")
        print("correlation >= 0.9:   " + against(lambda r: r["xmp_corr"] >= MIN_CORRELATION))
        print("level within 3 dB:    " + against(lambda r: abs(r["xmp_db"]) <= LEVEL_TOLERANCE_DB))
        print("either player, correlation: "
              + against(lambda r: r["xmp_corr"] >= MIN_CORRELATION or "correlation" not in shortfalls(r)))
        print("either player, level:       "
              + against(lambda r: abs(r["xmp_db"]) <= LEVEL_TOLERANCE_DB or "level" not in shortfalls(r)))


def folder_format(entry):
    """The format a --folders entry stands for and its name pattern (None
    for a whole folder): "psm" is psm, "other/*.psm" the .psm files of
    other/, counted as psm."""
    if "/" not in entry:
        return entry, None
    pattern = os.path.basename(entry).lower()
    return pattern.rsplit(".", 1)[-1], pattern


def find_programs(args):
    """Sets args.tovrk and args.vrkplay from args.build (stops when one is
    missing) and args.openmpt (None when it is not installed)."""
    args.tovrk = os.path.join(args.build, "tovrk")
    args.vrkplay = os.path.join(args.build, "vrkplay")
    for exe in (args.tovrk, args.vrkplay):
        if not os.access(exe, os.X_OK):
            sys.exit(f"{exe} is missing: build the tovrk and vrkplay targets")
    args.openmpt = shutil.which("openmpt123")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(root, "build-play"))
    p.add_argument("--corpus", default=os.path.join(root, "..", "shared", "corpus"))
    p.add_argument("--rate", type=int, default=22050)
    p.add_argument("--folders", default=",".join(FOLDERS))
    p.add_argument("--seconds", type=float, default=60, help="compared stretch (default 60)")
    p.add_argument("--longest", type=float, default=1800,
                   help="vrkplay's whole-song rendering stops here (default 1800)")
    p.add_argument("--gain", type=float, help="passed to vrkplay --gain")
    p.add_argument("--keep", help="keep the renderings in this directory")
    p.add_argument("--segments", type=float, default=0,
                   help="also print the correlation and level of each stretch of this"
                        " many seconds")
    p.add_argument("--xmp", action="store_true",
                   help="also compare with libxmp's rendering (the xmp program)")
    p.add_argument("modules", nargs="*", help="only these files of the corpus folders")
    args = p.parse_args()
    find_programs(args)
    args.libxmp = load_libxmp()
    if args.xmp:
        args.xmp = shutil.which("xmp")
        if not args.xmp:
            sys.exit("--xmp needs the xmp program (libxmp's player)")
    if not args.openmpt:
        print("openmpt123 not found: durations of vrkplay only, no comparison")

    work = args.keep or tempfile.mkdtemp(prefix="play_compare_")
    os.makedirs(work, exist_ok=True)
    results = []
    print(header(), flush=True)
    try:
        for entry in args.folders.split(","):
            fmt, pattern = folder_format(entry)
            folder = os.path.join(args.corpus, os.path.dirname(entry) if pattern else entry)
            if not os.path.isdir(folder):
                continue
            for name in sorted(os.listdir(folder)):
                if args.modules and name not in args.modules:
                    continue
                if pattern and not fnmatch.fnmatch(name.lower(), pattern):
                    continue
                res = compare(os.path.join(folder, name), fmt, args, work)
                results.append(res)
                print(line(res), flush=True)
                for start, c, db in res.get("segments", []):
                    print(f"    {start:7.1f}s  r={c:+.3f}  {db:+5.1f} dB", flush=True)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    summary(results)


if __name__ == "__main__":
    main()
