#!/usr/bin/env bash
# Cost of flushing the history log to the disk: renames with the log, timed
# for each binary given (say the one before and the one after a change), on
# 100,000 files in one directory (one flush before the first move and one at
# the end; with --sync one per batch of 128 records too), on 100,000 files
# in 100 directories (the same, the batches written on threads), and on
# 2,000 directories renamed with -D (one flush before each directory move).
# A binary that knows --sync is timed with it as well. Each run is checked to
# have renamed everything. Prints the best of BENCH_REPEAT (default 3) wall
# times per binary and case, and each --sync time against the same binary's
# default. Run it on the file system that matters: a flush costs nothing on
# tmpfs (TMPDIR picks the place).
# Usage: bench/history_sync.sh [binary...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -gt 0 ] || set -- "$here/../build/tolvasp"
bins=()
for b in "$@"; do
  [ -x "$b" ] || { echo "not a binary: $b" >&2; exit 1; }
  bins+=("$(cd "$(dirname "$b")" && pwd)/$(basename "$b")")
done
if [ ! -x /usr/bin/time ]; then
  echo "needs GNU time (apt-get install time)" >&2
  exit 1
fi
repeat=${BENCH_REPEAT:-3}
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

# The modes each binary is timed in: "" and, where it knows it, --sync.
modes=()
for i in "${!bins[@]}"; do
  modes[i]="default"
  if "${bins[$i]}" -h 2>/dev/null | grep -q -- '--sync'; then
    modes[i]="default --sync"
  fi
done

make_tree files 100000 .
make_tree spread 100000 $(for d in $(seq -w 0 99); do echo "d$d"; done)
mkdir dirs
for i in $(seq -w 0 1999); do mkdir "dirs/d${i}_a"; done

ext=jpeg
from=a
for _ in $(seq "$repeat"); do
  for i in "${!bins[@]}"; do
    for mode in ${modes[$i]}; do
      flag=()
      [ "$mode" = --sync ] && flag=(--sync)
      next=$([ "$ext" = jpeg ] && echo jpg || echo jpeg)
      for tree in files spread; do
        rm -f .tolvasp_detail.txt
        timed "${bins[$i]}" -q "${flag[@]}" -R -p "$ext\$" -r "$next" "$tree"
        record "$tree $i $mode"
        check "$tree" "$next" 100000
      done
      ext=$next

      to=$([ "$from" = a ] && echo b || echo a)
      rm -f .tolvasp_detail.txt
      timed "${bins[$i]}" -q "${flag[@]}" -D -p "_$from\$" -r "_$to" dirs
      record "dirs $i $mode"
      [ "$(find dirs -mindepth 1 -name "*_$to" | wc -l)" -eq 2000 ] ||
        { echo "dirs: not every directory renamed" >&2; exit 1; }
      from=$to
    done
  done
done

declare -A label=(
  [files]="100,000 files in one directory"
  [spread]="100,000 files in 100 directories"
  [dirs]="2,000 directories (-D)"
)
for i in "${!bins[@]}"; do
  for mode in ${modes[$i]}; do
    for tree in files spread dirs; do
      line=$(printf '%s %s, %s' "${bins[$i]}:" "${label[$tree]}" "$mode")
      ratio=""
      if [ "$mode" = --sync ]; then
        ratio=$(awk -v s="${best[$tree $i --sync]}" \
          -v d="${best[$tree $i default]}" 'BEGIN { printf "  x%.2f", s / d }')
      fi
      printf '%-78s %9ss%s\n' "$line" "${best[$tree $i $mode]}" "$ratio"
    done
  done
done
