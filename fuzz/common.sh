# Shared by run.sh and smoke.sh: building the targets and laying out the seed
# corpora. Source it; it sets ROOT, BUILD_DIR and WORK_DIR, and fuzz_build
# sets TARGETS.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${FUZZ_BUILD_DIR:-$ROOT/build-fuzz-clang}
WORK_DIR=${FUZZ_WORK_DIR:-$BUILD_DIR/fuzz-work}
CORPUS_DIR=${TOVRK_CORPUS_DIR:-$ROOT/../shared/corpus}
TARGETS=()

# Configures the build and takes the targets from it: fuzz_convert, one
# fuzz_<format> per converter, fuzz_scan, and the unpacking targets
# (fuzz_mmcmp, fuzz_powerpacker, fuzz_streams, fuzz_walk) where that layer is
# built; or only those named, if any.
fuzz_build() {
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVRK_FUZZ=ON -DTOVRK_TESTS=OFF >/dev/null || return 1
  mapfile -t TARGETS < <(ninja -C "$BUILD_DIR" -t targets all |
                         sed -n 's|^fuzz/\(fuzz_[a-z0-9_]*\): CXX_EXECUTABLE_LINKER.*|\1|p' | sort)
  [ ${#TARGETS[@]} -gt 0 ] || return 1
  [ $# -gt 0 ] && TARGETS=("$@")
  nice -n 19 ninja -C "$BUILD_DIR" -j "${FUZZ_BUILD_JOBS:-2}" "${TARGETS[@]}"
}

# fuzz_seed <target>: fills $WORK_DIR/<target>/seeds (rebuilt every run; the
# fuzzer's own finds go to $WORK_DIR/<target>/corpus and are kept) and prints
# the seed directory.
fuzz_seed() {
  local target=$1 seeds=$WORK_DIR/$1/seeds
  rm -rf "$seeds"
  mkdir -p "$seeds" "$WORK_DIR/$target/corpus" "$WORK_DIR/$target/artifacts"
  case $target in
    fuzz_convert)
      # The first byte picks the name the module is recognised under:
      # 0 "x.mod", 1 "x.wow", 5 "x" (see fuzz_convert.cpp).
      local f base prefix
      for f in "$CORPUS_DIR"/*/*; do
        case $f in */embedded/*|*/MANIFEST.tsv|*/README.md) continue ;; esac
        base=$(basename "$f")
        case ${base,,} in
          *.wow) prefix='\001' ;;
          *.mod) prefix='\000' ;;
          *) prefix='\005' ;;
        esac
        { printf "$prefix"; cat "$f"; } >"$seeds/$base"
      done
      ;;
    fuzz_scan)
      cp "$CORPUS_DIR"/embedded/* "$seeds"/ 2>/dev/null
      for f in "$CORPUS_DIR"/{mod,s3m,stm,mtm}/*; do
        [ -f "$f" ] && head -c 65536 "$f" >"$seeds/head_$(basename "$f")"
      done
      ;;
    fuzz_stx)
      cp "$CORPUS_DIR"/other/*.stx "$seeds"/ 2>/dev/null
      ;;
    fuzz_psm)
      # The chunked layout has a folder; the older one lies in other/.
      cp "$CORPUS_DIR"/psm/* "$CORPUS_DIR"/other/*.psm "$seeds"/ 2>/dev/null
      ;;
    fuzz_it_samples)
      # The compressed data of each corpus sample, behind the form byte and
      # the frame count the target reads first.
      python3 - "$CORPUS_DIR/it" "$seeds" <<'PY'
import os, struct, sys
src, dst = sys.argv[1], sys.argv[2]
for name in sorted(os.listdir(src)):
    d = open(os.path.join(src, name), 'rb').read()
    orders, instruments, samples = struct.unpack_from('<3H', d, 32)
    for i in range(samples):
        at = struct.unpack_from('<I', d, 192 + orders + 4 * (instruments + i))[0]
        flags, convert = d[at + 18], d[at + 46]
        frames, data_at = struct.unpack_from('<I', d, at + 48)[0], struct.unpack_from('<I', d, at + 72)[0]
        if flags & 8:
            form = (1 if flags & 2 else 0) | (2 if convert & 4 else 0)
            with open(os.path.join(dst, '%s_%d' % (name, i)), 'wb') as f:
                f.write(bytes([form]) + struct.pack('<I', frames) + d[data_at:])
PY
      ;;
    fuzz_mmcmp)
      cp "$CORPUS_DIR"/packed/*.mmcmp "$seeds"/ 2>/dev/null
      ;;
    fuzz_powerpacker)
      cp "$CORPUS_DIR"/packed/*.pp "$seeds"/ 2>/dev/null
      ;;
    fuzz_streams|fuzz_walk)
      cp "$CORPUS_DIR"/packed/* "$seeds"/ 2>/dev/null
      fuzz_packed_seeds "$seeds"
      ;;
    fuzz_*)
      local fmt=${target#fuzz_}
      cp "$CORPUS_DIR/$fmt"/* "$seeds"/ 2>/dev/null
      ;;
  esac
  fuzz_variants "$target" "$seeds"
  # Short heads of the seeds reach the header checks of every structure.
  local s
  for s in "$seeds"/*; do
    [ -f "$s" ] && head -c 2048 "$s" >"$s.head"
  done
  echo "$seeds"
}

# fuzz_packed_seeds <dir>: a small module compressed every way the stream
# finder knows, each at an odd offset between other bytes, and put into the
# archives the walk opens.
fuzz_packed_seeds() {
  local module
  module=$(ls "$CORPUS_DIR"/mod/*.mod 2>/dev/null | head -1)
  [ -f "$module" ] || return 0
  python3 - "$1" "$module" <<'PY'
import bz2, gzip, io, lzma, os, sys, tarfile, zipfile, zlib
out, module = sys.argv[1], sys.argv[2]
data = open(module, "rb").read()[:6000]
lead = bytes(range(7)) * 11
small = [{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 16}]
streams = {
    "zlib": zlib.compress(data), "gzip": gzip.compress(data), "bzip2": bz2.compress(data, 1),
    "xz": lzma.compress(data, filters=[{"id": lzma.FILTER_LZMA2, "dict_size": 1 << 16}]),
    "lzma": lzma.compress(data, format=lzma.FORMAT_ALONE, filters=small),
}
for name, packed in streams.items():
    open(os.path.join(out, "stream_" + name), "wb").write(lead + packed + lead)
zipped = io.BytesIO()
with zipfile.ZipFile(zipped, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("songs/a.mod", data)
open(os.path.join(out, "archive.zip"), "wb").write(zipped.getvalue())
tarred = io.BytesIO()
with tarfile.open(fileobj=tarred, mode="w:gz") as t:
    info = tarfile.TarInfo("a.mod.gz")
    inner = gzip.compress(data)
    info.size = len(inner)
    t.addfile(info, io.BytesIO(inner))
open(os.path.join(out, "archive.tar.gz"), "wb").write(tarred.getvalue())
PY
  command -v zstd >/dev/null && head -c 6000 "$module" | zstd -q -c >"$1/stream_zstd" 2>/dev/null
  return 0
}

# fuzz_patch <from> <to> <offset> <printf text>: a copy of a seed with bytes
# replaced.
fuzz_patch() {
  [ -f "$1" ] || return 0
  cp "$1" "$2"
  printf "$4" | dd of="$2" bs=1 seek="$3" conv=notrunc status=none
}

# Variants the corpus does not hold: signatures and versions that no file in
# it has, made from one file that has a neighbour of them.
fuzz_variants() {
  local target=$1 seeds=$2 one
  case $target in
    fuzz_mod|fuzz_convert)
      one=$(ls "$CORPUS_DIR"/mod/*.mod | head -1)
      local sig
      for sig in 4CHN OCTA FLT8 6CHN 16CH 32CH 1CHN 2CHN 9CHN 10CH 31CH CD81 OKTA TDZ3; do
        fuzz_patch "$one" "$seeds/variant_$sig.mod" 1080 "$sig"
      done
      # 15-sample modules under a name that is not .MOD: recognised by their
      # contents.
      for one in "$CORPUS_DIR"/mod/st15_*; do
        [ -f "$one" ] && cp "$one" "$seeds/variant_$(basename "$one" .mod)"
      done
      ;;&
    fuzz_ult|fuzz_convert)
      for one in "$CORPUS_DIR"/ult/*; do
        fuzz_patch "$one" "$seeds/variant_v1_$(basename "$one")" 14 "1"
        fuzz_patch "$one" "$seeds/variant_v2_$(basename "$one")" 14 "2"
      done
      ;;&
    fuzz_med|fuzz_convert)
      # MMD0 songs read as MMD1 blocks, and an MMD2 song under the MMD3 ID.
      for one in "$CORPUS_DIR"/med/*_mmd0.med; do
        fuzz_patch "$one" "$seeds/variant_mmd1_$(basename "$one")" 3 "1"
      done
      for one in "$CORPUS_DIR"/med/*_mmd2.med; do
        fuzz_patch "$one" "$seeds/variant_mmd3_$(basename "$one")" 3 "3"
      done
      ;;&
    fuzz_s3m|fuzz_convert)
      one=$(ls "$CORPUS_DIR"/s3m/*.s3m | head -1)
      fuzz_patch "$one" "$seeds/variant_ffi1.s3m" 42 '\001'
      ;;&
    fuzz_stm|fuzz_convert)
      one=$(ls "$CORPUS_DIR"/stm/*.stm | head -1)
      fuzz_patch "$one" "$seeds/variant_bmod.stm" 20 "BMOD2STM"
      ;;&
    fuzz_xm|fuzz_convert)
      # The old layout under version 0x0103, whose rows take 16 bits.
      for one in "$CORPUS_DIR"/xm/*.xm; do
        [ "$(od -An -tx1 -j58 -N1 "$one" | tr -d ' ')" = 02 ] &&
          fuzz_patch "$one" "$seeds/variant_0103_$(basename "$one")" 58 '\003'
      done
      ;;
  esac
  # fuzz_convert seeds carry the name byte in front.
  if [ "$target" = fuzz_convert ]; then
    local v
    for v in "$seeds"/variant_*; do
      [ -f "$v" ] && { printf '\005'; cat "$v"; } >"$v.x" && mv "$v.x" "$v"
    done
  fi
}

# fuzz_run <target> <libFuzzer options...>: runs one target on its corpus and
# seeds. Returns libFuzzer's status (non-zero on a finding). A conversion
# streams its input: no single allocation of 32 MB or more is ever needed for
# the inputs the fuzzer makes, so one is a finding (an allocation sized by a
# count from the file).
fuzz_run() {
  local target=$1
  shift
  local seeds
  seeds=$(fuzz_seed "$target")
  local dict=()
  [ -f "$ROOT/fuzz/modules.dict" ] && dict=(-dict="$ROOT/fuzz/modules.dict")
  # Saved findings of this target's format (all of them for fuzz_convert).
  local regressions=() saved=$ROOT/fuzz/regressions
  [ "$target" != fuzz_convert ] && saved=$saved/${target#fuzz_}
  [ -d "$saved" ] && regressions=("$saved")
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    nice -n 19 "$BUILD_DIR/fuzz/$target" "${dict[@]}" \
    -artifact_prefix="$WORK_DIR/$target/artifacts/" \
    -timeout=10 -rss_limit_mb=1024 -malloc_limit_mb="${FUZZ_MALLOC_LIMIT_MB:-32}" \
    -print_final_stats=1 \
    "$@" "$WORK_DIR/$target/corpus" "$seeds" "${regressions[@]}"
}
