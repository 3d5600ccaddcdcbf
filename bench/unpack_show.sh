#!/usr/bin/env bash
# What tovrk and tunesift --check make of packed modules and of the corpus
# packed the ways collections and games keep it:
#
#   bench/unpack_show.sh [BUILD_DIR] [WORK_DIR]
#
# 1. Every file of corpus/packed: tovrk's name line and status, whether its
#    VRK bytes are those of converting the unpacked module, and the line
#    tunesift --check gives.
# 2. The corpus modules (every format folder) as a zip, a 7z, a tar.gz and a
#    tar.xz made by the system's tools, and a data file with each module as
#    a zlib stream at an odd offset between random bytes: for each, how many
#    modules tunesift --check finds with the format and title their own file
#    gives, how many it misses, and how many lines it prints besides.
# Needs zip, tar, xz, bsdtar (Debian's libarchive-tools, for the 7z) and
# python3. WORK_DIR defaults to /tmp/unpack_show.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
work="${2:-/tmp/unpack_show}"
corpus="$here/../shared/corpus"
for p in tovrk tunesift; do
  [ -x "$build/$p" ] || { echo "no $p in $build (ninja -C $build $p)" >&2; exit 1; }
done
rm -rf "$work" && mkdir -p "$work/loose"
cd "$work"

echo "== corpus/packed"
for file in "$corpus"/packed/*; do
  name=$(basename "$file")
  rm -rf one && mkdir one && cp "$file" one/
  status=0
  (cd one && "$build/tovrk" "$name" >out.txt 2>err.txt) || status=$?
  line=$(sed -n 4p one/out.txt)
  vrk=$(cd one && ls ./*.vrk ./*.VRK 2>/dev/null | head -n 1 || true)
  same="-"
  if [ -n "$vrk" ]; then
    # The unpacked module from the system's tools; MMCMP and PowerPacker
    # have none, and tunesift --extract writes the module found inside.
    case $name in
      *.gz) gzip -dc "$file" >one/unpacked ;;
      *.bz2) bzip2 -dc "$file" >one/unpacked ;;
      *.xz) xz -dc "$file" >one/unpacked ;;
      *.itz) unzip -p "$file" >one/unpacked ;;
      *) bsdtar -xOf "$file" >one/unpacked 2>/dev/null || "$build/tunesift" --extract one/x "$file" >/dev/null
         [ -s one/unpacked ] || cp one/x/* one/unpacked ;;
    esac
    "$build/tovrk" one/unpacked one/plain.vrk >/dev/null 2>&1 || true
    if cmp -s "one/$vrk" one/plain.vrk; then same="same bytes as the unpacked module"; else same="DIFFERENT BYTES"; fi
  fi
  printf '%s\n    tovrk: status %d: %s  [%s]%s\n' "$name" "$status" "$(sed 's/  */ /g' <<<"$line")" "$same" \
    "$( [ -s one/err.txt ] && printf '  stderr: %s' "$(tail -n 1 one/err.txt)")"
  printf '    tunesift --check: %s\n' "$("$build/tunesift" --check "$file" | sed -n 4p | sed 's/  */ /g')"
done
rm -rf one

echo "== the corpus in archives and streams"
for folder in 669 far it med mod mtm other psm s3m stm ult xm; do
  mkdir -p "loose/$folder"
  cp "$corpus/$folder"/* "loose/$folder/"
done
modules=$(find loose -type f | wc -l)
# Each module's finds as its own file: "folder/name<TAB>format<TAB>title".
"$build/tunesift" --json -r loose | python3 -c '
import json, sys
for line in sys.stdin:
    o = json.loads(line)
    print("%s\t%s\t%s" % (o["input"][len("loose/"):], o["format"], o["title"]))' | sort >own.tsv
archives=(corpus.zip corpus.tar.gz corpus.tar.xz)
(cd loose && zip -q -9 -r ../corpus.zip . && tar -czf ../corpus.tar.gz ./* && tar -cJf ../corpus.tar.xz ./*)
if command -v bsdtar >/dev/null; then
  (cd loose && bsdtar --format 7zip -cf ../corpus.7z .)
  archives+=(corpus.7z)
else
  echo "(no bsdtar: no 7z archive; apt-get install libarchive-tools)"
fi
python3 - <<'PY'
import os, random, zlib
rng = random.Random(7)
with open("game.dat", "wb") as out, open("game.tsv", "w") as where:
    for root, _, files in sorted(os.walk("loose")):
        for f in sorted(files):
            path = os.path.join(root, f)
            out.write(bytes(rng.getrandbits(8) for _ in range(rng.randint(100, 3000))))
            if out.tell() % 2 == 0:
                out.write(b"\0")
            where.write("%d\t%s\n" % (out.tell(), path[len("loose/"):]))
            out.write(zlib.compress(open(path, "rb").read(), 9))
PY
for file in "${archives[@]}" game.dat; do
  start=$(date +%s.%N)
  "$build/tunesift" --json "$file" >finds.json 2>err.txt
  seconds=$(echo "$(date +%s.%N) - $start" | bc -l)
  python3 - "$file" "$modules" "$seconds" <<'PY'
import json, sys
name, modules, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
own = [tuple(l.rstrip("\n").split("\t")) for l in open("own.tsv")]
at = {}
if name == "game.dat":
    for l in open("game.tsv"):
        offset, path = l.rstrip("\n").split("\t")
        at["game.dat[zlib@%s]" % offset] = path
found, other = [], 0
for line in open("finds.json"):
    o = json.loads(line)
    source = o.get("source", "")
    if name == "game.dat":
        member = at.get(source)
    else:
        member = source[len(name) + 1:].lstrip("./") if source.startswith(name + ":") else None
    if member is None:
        other += 1
        continue
    found.append((member, o["format"], o["title"]))
missing = sorted(set(own) - set(found))
extra = sorted(set(found) - set(own))
print("%-14s %d modules; found with format and title: %d of the %d finds of the loose files; missing %d; "
      "other lines %d; %.2f s" % (name, modules, len(set(found) & set(own)), len(own), len(missing),
                                  other + len(extra), seconds))
for m in missing[:5]:
    print("    missing:", *m)
for m in extra[:5]:
    print("    besides:", *m)
PY
  [ -s err.txt ] && sed 's/^/    stderr: /' err.txt | head -n 3
done
