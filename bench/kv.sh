#!/usr/bin/env bash
# Key-value loading benchmark: a table of 1,000,000 pairs, plain and gzip, read
# by a dry run whose pattern matches nothing, so loading is the only cost;
# the same run without -k is the baseline. Prints wall time and peak resident
# memory of each. Usage: bench/kv.sh [binary]
set -euo pipefail
bin=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/tolvasp}
[ -x "$bin" ] || { echo "build the tool first (make), or pass its path" >&2; exit 1; }
bin=$(realpath "$bin")
if [ ! -x /usr/bin/time ]; then
  echo "needs GNU time (apt-get install time)" >&2
  exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvasp-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Keys like "photo_0000001.jpeg", values like "Holiday 2023 - 0000001.jpeg".
awk 'BEGIN { for (i = 1; i <= 1000000; i++)
               printf "photo_%07d.jpeg\tHoliday 2023 - %07d.jpeg\n", i, i }' \
  >"$work/map.tsv"
gzip -c "$work/map.tsv" >"$work/map.tsv.gz"
mkdir "$work/d"
touch "$work/d/photo_0000001.jpeg"

measure() {
  local label=$1; shift
  /usr/bin/time -f '%e %M' -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || true
  read -r secs kib < <(tail -n 1 "$work/time.txt")
  printf '%-34s %7ss %8s MiB   %s\n' "$label" "$secs" \
    "$(awk "BEGIN{printf \"%.1f\", $kib/1024}")" \
    "$(grep -m1 'pairs of key-value loaded' "$work/err.txt" || true)"
}

cd "$work"
printf 'map.tsv %s MiB, map.tsv.gz %s MiB\n' \
  "$(du -m map.tsv | cut -f1)" "$(du -m map.tsv.gz | cut -f1)"
# (x)^ never matches a name, but has the capture group {kv} needs.
measure "baseline (no -k)" "$bin" -p '(x)^' -r 'y' -d d
measure "plain, 1M pairs" "$bin" -p '(x)^' -r '{kv}' -k map.tsv -d d
measure "gzip, 1M pairs" "$bin" -p '(x)^' -r '{kv}' -k map.tsv.gz -d d
measure "plain, -i (lowercased keys)" "$bin" -p '(x)^' -r '{kv}' -k map.tsv -i -d d
measure "stdin, 1M pairs" sh -c "\"$bin\" -p '(x)^' -r '{kv}' -k - -d d <map.tsv"
