#!/usr/bin/env bash
# File metadata benchmark: the attribute reader (bench/attributes_read.cc,
# the library the search reads names from files with) on a tree of photos
# and one of MP3s, against
#   one thread vs the libraries' own open and read of the same files by
#                 path, alone (bench/metadata_floor.cc): libexiv2 for the
#                 photos, TagLib for the MP3s              (target 1.5x)
#   threads     vs one thread, 8 threads where there are 8 or more cores
#                                                          (target 0.25x)
#   exiftool    (the peer, where installed) vs the threaded reader: the
#               photos with -d %Y%m%d_%H%M%S '-testname<DateTimeOriginal',
#               the MP3s with -p '$Artist'                 (tolvasp >= 20x
#               and >= 10x faster)
#   tolvasp     the dry run of the whole tool against exiftool: the photos
#               by -r '{exif.date:%Y%m%d_%H%M%S}_{nr}' --sort exif.date
#               (target 1/20 of exiftool's time), the MP3s by
#               -r '{tag.artist}' (1/10); and its peak memory per entry
#               over the dry run of -r '{nr}', which reads no attribute
# The files are warm in the page cache (just written). Environment:
# BENCH_PHOTOS (default 20000), BENCH_SONGS (5000), BENCH_REPEAT (3, best
# time kept), BENCH_PEER=0 leaves exiftool out, BUILD (the build directory,
# default build).
# Usage: bench/metadata.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${BUILD:-$root/build}
photos=${BENCH_PHOTOS:-20000}
songs=${BENCH_SONGS:-5000}
repeat=${BENCH_REPEAT:-3}
[ -f "$build/Makefile" ] || { echo "configure the build first (make)" >&2; exit 1; }
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target attributes_read tolvasp >/dev/null
tool=$build/tolvasp
reader=$build/app/tolvasp/attributes/attributes_read
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvasp-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2046
c++ -O2 -std=c++17 -o "$work/metadata_floor" "$here/metadata_floor.cc" \
  $(pkg-config --cflags --libs exiv2 taglib)
cores=$(nproc)
threads=$((cores >= 8 ? 8 : cores))

# One photo and one MP3 made once, copied with a DateTimeOriginal and an
# artist of their own each (the same length, so patched in place).
mkdir "$work/media"
/usr/bin/python3 "$root/testdata/make_media.py" "$work/media"
/usr/bin/python3 - "$work" "$photos" "$songs" <<'PY'
import os, sys
work, photos, songs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
jpeg = open(f"{work}/media/photo.jpg", "rb").read()
mp3 = open(f"{work}/media/song.mp3", "rb").read()
assert jpeg.count(b"2023:05:01 10:20:30") == 1 and mp3.count(b"Bad\nArtist") == 1
with open(f"{work}/photos.list", "w") as lst:
    for i in range(photos):
        d = f"{work}/photos/d{i % 100:02d}"
        os.makedirs(d, exist_ok=True)
        day, sec = divmod(i, 86400)
        date = f"20{10 + day % 15:02d}:{1 + day % 12:02d}:{1 + day % 28:02d} " \
               f"{sec // 3600:02d}:{sec // 60 % 60:02d}:{sec % 60:02d}"
        path = f"{d}/IMG_{i:05d}.jpg"
        open(path, "wb").write(jpeg.replace(b"2023:05:01 10:20:30", date.encode()))
        lst.write(path + "\n")
with open(f"{work}/songs.list", "w") as lst:
    for i in range(songs):
        d = f"{work}/songs/d{i % 50:02d}"
        os.makedirs(d, exist_ok=True)
        path = f"{d}/track_{i:05d}.mp3"
        open(path, "wb").write(mp3.replace(b"Bad\nArtist", f"Art {i:06d}".encode()))
        lst.write(path + "\n")
PY

cd "$work"
declare -A best
secs=0
# timed KEY CMD...: runs CMD, keeps its best wall time under KEY.
timed() {
  local key=$1; shift
  local t0=$EPOCHREALTIME
  "$@" >out.txt 2>err.txt || { echo "failed: $*" >&2; tail -n 5 err.txt out.txt >&2; exit 1; }
  local t1=$EPOCHREALTIME
  secs=$(awk "BEGIN{printf \"%.4f\", $t1 - $t0}")
  if [ -z "${best[$key]:-}" ] || awk "BEGIN{exit !($secs < ${best[$key]})}"; then
    best[$key]=$secs
  fi
}
rows=()
row() {  # row LABEL N KEY OVER TARGET
  local t=${best[$3]} f=${best[$4]}
  rows+=("$(printf '%-34s %6s %9ss %9ss %7sx  (target %s)' "$1" "$2" "$t" "$f" \
    "$(awk "BEGIN{printf \"%.3f\", $t / $f}")" "$5")")
}

for _ in $(seq "$repeat"); do
  timed photo1 "$reader" photos.list '{exif.date:%Y%m%d_%H%M%S}' 1
  timed photoN "$reader" photos.list '{exif.date:%Y%m%d_%H%M%S}' "$threads"
  timed photofloor ./metadata_floor exif photos.list
  timed song1 "$reader" songs.list '{tag.artist}' 1
  timed songN "$reader" songs.list '{tag.artist}' "$threads"
  timed songfloor ./metadata_floor tags songs.list
  timed photorun "$tool" -d -R -e -p '^.*$' \
    -r '{exif.date:%Y%m%d_%H%M%S}_{nr}' --sort exif.date photos
  timed songrun "$tool" -d -R -e -p '^.*$' -r '{tag.artist}' songs
done
# peak KB: the maximum resident set of CMD, from GNU time or /proc.
peak() {
  /usr/bin/time -f %M -o peak.txt "$@" >/dev/null 2>&1
  cat peak.txt
}
if [ -x /usr/bin/time ]; then
  base_kb=$(peak "$tool" -d -R -e -p '^.*$' -r '{nr}' photos)
  attr_kb=$(peak "$tool" -d -R -e -p '^.*$' \
    -r '{exif.date:%Y%m%d_%H%M%S}_{nr}' --sort exif.date photos)
  per_entry=$(awk "BEGIN{printf \"%.0f\", ($attr_kb - $base_kb) * 1024 / $photos}")
fi
row "photos: reader, 1 thread" "$photos" photo1 photofloor "1.5 of libexiv2 alone"
row "photos: reader, $threads threads" "$photos" photoN photo1 "0.25 of 1 thread"
row "mp3: reader, 1 thread" "$songs" song1 songfloor "none; TagLib alone"
row "mp3: reader, $threads threads" "$songs" songN song1 "0.25 of 1 thread"
if [ "${BENCH_PEER:-1}" = 1 ] && command -v exiftool >/dev/null; then
  # One run each: the peer takes minutes.
  timed photopeer exiftool -q -r -d %Y%m%d_%H%M%S '-testname<DateTimeOriginal' photos
  timed songpeer exiftool -q -r -p '$Artist' songs
  row "photos: exiftool -testname" "$photos" photopeer photoN "20 of the reader"
  row "mp3: exiftool -p '\$Artist'" "$songs" songpeer songN "10 of the reader"
  row "photos: tolvasp -d --sort exif.date" "$photos" photorun photopeer "0.05 of exiftool"
  row "mp3: tolvasp -d {tag.artist}" "$songs" songrun songpeer "0.1 of exiftool"
fi

echo "cores: $cores (nproc), threads: $threads, best of $repeat"
printf '%-34s %6s %10s %10s %8s\n' case files time "over" ratio
printf '%s\n' "${rows[@]}"
if [ -n "${per_entry:-}" ]; then
  echo "tolvasp peak memory: ${base_kb} KB with -r '{nr}', ${attr_kb} KB with" \
    "the photo run: ${per_entry} bytes more per entry"
fi
