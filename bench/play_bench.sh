#!/bin/bash
# Real-time factor of vrkplay: seconds of song rendered per second of wall
# time, on one core, writing 16-bit stereo 44100 Hz WAV files. When
# openmpt123 is installed, the same source modules are rendered with it in
# the same run for comparison.
#
# Usage: bench/play_bench.sh [BUILD_DIR] [MODULE...]
#   BUILD_DIR  holds tovrk and vrkplay (default: build-play beside this script's parent)
#   MODULE     source modules (default: a few songs of each corpus format)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build-play}
shift || true
corpus=$root/../shared/corpus
for exe in tovrk vrkplay; do
  [[ -x $build/$exe ]] || { echo "$build/$exe is missing: build the tovrk and vrkplay targets" >&2; exit 1; }
done

if (($# > 0)); then
  modules=("$@")
else
  modules=()
  for m in mod/mk_tecnoballz.mod mod/32ch_thrones.mod mod/8chn_crewcomm.mod s3m/big_assault.s3m \
           s3m/standby_16bit.s3m stm/oxygene.stm mtm/big_cougarstory.mtm 669/jn_remix.669 \
           far/thunddrm.far ult/analog_v3.ult med/wizardry_mmd0.med; do
    [[ -f $corpus/$m ]] && modules+=("$corpus/$m")
  done
fi
((${#modules[@]} > 0)) || { echo "no modules to render" >&2; exit 1; }

# One core, as the target says; taskset where it exists.
pin=()
command -v taskset >/dev/null && pin=(taskset -c 0)
openmpt=$(command -v openmpt123 || true)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }

# Seconds of audio in a 16-bit stereo WAV file (data after a 44-byte header
# for ours; openmpt123's header may be longer, so its data chunk is looked up).
wav_seconds() {
  python3 - "$1" <<'EOF'
import sys
d = open(sys.argv[1], "rb").read()
pos, rate, ch, n = 12, 0, 0, 0
while pos + 8 <= len(d):
    cid, size = d[pos:pos + 4], int.from_bytes(d[pos + 4:pos + 8], "little")
    if cid == b"fmt ":
        ch = int.from_bytes(d[pos + 10:pos + 12], "little")
        rate = int.from_bytes(d[pos + 12:pos + 16], "little")
    elif cid == b"data":
        n = min(size, len(d) - pos - 8)
    pos += 8 + size + (size & 1)
print(f"{n / (2 * ch * rate):.3f}" if rate and ch else "0")
EOF
}

printf '%-28s %9s %10s %9s' module song_s vrkplay_s factor
[[ -n $openmpt ]] && printf ' %11s %9s' openmpt123_s factor
printf '\n'
total_audio=0 total_ours=0 total_ref=0
for m in "${modules[@]}"; do
  name=$(basename "$m")
  cp "$m" "$work/$name"
  "$build/tovrk" "$work/$name" "$work/$name.vrk" >/dev/null 2>&1 || { echo "$name: tovrk failed" >&2; continue; }
  t0=$(now)
  "${pin[@]}" "$build/vrkplay" "$work/$name.vrk" -o "$work/ours.wav" >/dev/null
  t1=$(now)
  audio=$(wav_seconds "$work/ours.wav")
  ours=$(echo "$t1 - $t0" | bc -l)
  printf '%-28s %9.1f %10.3f %8.0fx' "$name" "$audio" "$ours" "$(echo "$audio / $ours" | bc -l)"
  total_audio=$(echo "$total_audio + $audio" | bc -l)
  total_ours=$(echo "$total_ours + $ours" | bc -l)
  if [[ -n $openmpt ]]; then
    t0=$(now)
    "${pin[@]}" "$openmpt" --render --quiet --force --subsong 0 --samplerate 44100 --channels 2 \
      --no-float --output-type wav "$work/$name" >/dev/null 2>&1 || true
    t1=$(now)
    ref=$(echo "$t1 - $t0" | bc -l)
    ref_audio=$(wav_seconds "$work/$name.wav" 2>/dev/null || echo 0)
    printf ' %11.3f %8.0fx' "$ref" "$(echo "$ref_audio / $ref" | bc -l)"
    total_ref=$(echo "$total_ref + $ref" | bc -l)
    rm -f "$work/$name.wav"
  fi
  printf '\n'
  rm -f "$work/ours.wav" "$work/$name.vrk"
done
printf 'vrkplay: %.1f s of song in %.3f s: %.0fx real time on one core\n' \
  "$total_audio" "$total_ours" "$(echo "$total_audio / $total_ours" | bc -l)"
if [[ -n $openmpt ]]; then
  printf 'openmpt123 --render on the source modules: %.3f s in all\n' "$total_ref"
fi
