#!/usr/bin/env bash
# Undo alone, for before and after: each build's undo (-u) and quiet undo
# (-q -u) of N files, flat (one directory) and in 100 directories, timed in
# the same rounds as the floor (undo_floor: lstat of the name back + rename
# back), the builds taking turns in a rotating order. Prints per case the
# floor and each build's ratio to it (best of BENCH_REPEAT rounds, default
# 3), and the user-space CPU per undone entry of the quiet undo.
# Usage: bench/undo.sh N BINARY...   e.g. bench/undo.sh 100000 old/tolvasp build/tolvasp
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -lt 2 ]; then
  echo "usage: $0 N BINARY..." >&2
  exit 2
fi
n=$1
shift
bins=()
for b; do
  [ -x "$b" ] || { echo "$b: not an executable" >&2; exit 1; }
  bins+=("$(cd "$(dirname "$b")" && pwd)/$(basename "$b")")  # the runs cd away
done
repeat=${BENCH_REPEAT:-3}
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

nb=${#bins[@]}
for layout in flat dirs; do
  t=$layout$n
  if [ "$layout" = flat ]; then make_tree "$t" "$n" .
  else make_tree "$t" "$n" $(for d in $(seq -w 0 99); do echo "d$d"; done); fi
  for r in $(seq "$repeat"); do
    ./rename_floor "$t.list" jpeg jpg 2>/dev/null
    timed ./undo_floor "$t.list" jpg jpeg; record "floor/$layout"
    check "$t" jpeg "$n"
    for k in $(seq 0 $((nb - 1))); do
      i=$(((k + r) % nb))
      b=${bins[$i]}
      rm -f .tolvasp_detail.txt
      for mode in undo undoq; do
        "$b" -q -p 'jpeg$' -r jpg -R "$t" >/dev/null; check "$t" jpg "$n"
        if [ $mode = undo ]; then timed "$b" -u; else timed "$b" -q -u; fi
        record "$mode/$layout/$i"; check "$t" jpeg "$n"
        [ $mode = undoq ] && { secs=$user; record "user/$layout/$i"; }
      done
    done
  done
  rm -rf "$t" "$t.list"
done

printf '%-28s %9s' "case ($n files)" floor
for i in $(seq 0 $((nb - 1))); do printf ' %9s' "#$i"; done
echo
for layout in flat dirs; do
  for mode in undo undoq; do
    printf '%-28s %8ss' "$mode $layout / undo floor" "${best[floor/$layout]}"
    for i in $(seq 0 $((nb - 1))); do
      printf ' %8sx' "$(awk "BEGIN{printf \"%.2f\", ${best[$mode/$layout/$i]} / ${best[floor/$layout]}}")"
    done
    echo "  (target 1.0)"
  done
  printf '%-28s %9s' "user CPU per entry, -q $layout" ""
  for i in $(seq 0 $((nb - 1))); do
    printf ' %7sus' "$(awk "BEGIN{printf \"%.2f\", ${best[user/$layout/$i]} * 1e6 / $n}")"
  done
  echo
done
for i in $(seq 0 $((nb - 1))); do echo "#$i ${bins[$i]}"; done
