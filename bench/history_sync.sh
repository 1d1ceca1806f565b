#!/usr/bin/env bash
# Cost of flushing the history log to the disk: renames with the log, timed
# for each binary given (say the one before and the one after a change), on
# 100,000 files in one directory (one flush before the first move and one at
# the end) and on 2,000 directories renamed with -D (one flush before each
# directory move). Each run is checked to have renamed everything. Prints
# the best of BENCH_REPEAT (default 3) wall times per binary and case.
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

make_tree files 100000 .
mkdir dirs
for i in $(seq -w 0 1999); do mkdir "dirs/d${i}_a"; done

ext=jpeg
for _ in $(seq "$repeat"); do
  for i in "${!bins[@]}"; do
    next=$([ "$ext" = jpeg ] && echo jpg || echo jpeg)
    rm -f .tolvasp_detail.txt
    timed "${bins[$i]}" -q -p "$ext\$" -r "$next" files
    record "files $i"
    check files "$next" 100000
    ext=$next

    from=$([ -e dirs/d0000_a ] && echo a || echo b)
    to=$([ "$from" = a ] && echo b || echo a)
    rm -f .tolvasp_detail.txt
    timed "${bins[$i]}" -q -D -p "_$from\$" -r "_$to" dirs
    record "dirs $i"
    [ "$(find dirs -mindepth 1 -name "*_$to" | wc -l)" -eq 2000 ] ||
      { echo "dirs: not every directory renamed" >&2; exit 1; }
  done
done

for i in "${!bins[@]}"; do
  printf '%-60s %9ss\n' "${bins[$i]}: 100,000 files with the log" "${best[files $i]}"
  printf '%-60s %9ss\n' "${bins[$i]}: 2,000 directories (-D) with the log" "${best[dirs $i]}"
done
