#!/usr/bin/env bash
# Undo alone, for before and after: each build's undo (-u) and quiet undo
# (-q -u), flat (one directory) and in 100 directories, timed in the same
# rounds as the floor (undo_floor: lstat of the name back + rename back),
# the builds taking turns in a rotating order. Prints per size and case the
# floor and each build's ratio to it (best of BENCH_REPEAT rounds, default
# 3), the same floor loop run last move first as undo must go, and the
# user-space CPU per undone entry of the quiet undo.
# Environment: BENCH_SIZES (default "100000"), BENCH_REPEAT.
# Usage: bench/undo.sh BINARY...   e.g. bench/undo.sh old/tolvasp build/tolvasp
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 BINARY..." >&2; exit 2; }
bins=()
for b; do
  [ -x "$b" ] || { echo "$b: not an executable" >&2; exit 1; }
  bins+=("$(cd "$(dirname "$b")" && pwd)/$(basename "$b")")  # the runs cd away
done
nb=${#bins[@]}
sizes=${BENCH_SIZES:-100000}
repeat=${BENCH_REPEAT:-3}
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

for n in $sizes; do
  for layout in flat dirs; do
    t=$layout$n
    if [ "$layout" = flat ]; then make_tree "$t" "$n" .
    else make_tree "$t" "$n" $(for d in $(seq -w 0 99); do echo "d$d"; done); fi
    for r in $(seq "$repeat"); do
      ./rename_floor "$t.list" jpeg jpg 2>/dev/null
      timed ./undo_floor "$t.list" jpg jpeg; record "floor/$t"
      check "$t" jpeg "$n"
      # The same loop in the order undo must go, last move first.
      ./rename_floor "$t.list" jpeg jpg 2>/dev/null
      tac "$t.list" >"$t.rev"
      timed ./undo_floor "$t.rev" jpg jpeg; record "revfloor/$t"
      check "$t" jpeg "$n"
      for k in $(seq 0 $((nb - 1))); do
        i=$(((k + r) % nb))
        rm -f .tolvasp_detail.txt
        for mode in undo undoq; do
          "${bins[$i]}" -q -p 'jpeg$' -r jpg -R "$t" >/dev/null; check "$t" jpg "$n"
          if [ $mode = undo ]; then timed "${bins[$i]}" -u; else timed "${bins[$i]}" -q -u; fi
          record "$mode/$t/$i"; check "$t" jpeg "$n"
          [ $mode = undoq ] && { secs=$user; record "user/$t/$i"; }
        done
      done
    done
    rm -rf "$t" "$t.list" "$t.rev"
  done
done

printf '%-34s %9s' case floor
for i in $(seq 0 $((nb - 1))); do printf ' %9s' "#$i"; done
echo
for n in $sizes; do
  for layout in flat dirs; do
    t=$layout$n
    for mode in undo undoq; do
      printf '%-34s %8ss' "$mode $layout $n / undo floor" "${best[floor/$t]}"
      for i in $(seq 0 $((nb - 1))); do
        printf ' %8sx' "$(awk "BEGIN{printf \"%.2f\", ${best[$mode/$t/$i]} / ${best[floor/$t]}}")"
      done
      echo "  (target 1.0)"
    done
    printf '%-34s %8ss' "  the floor in undo order" "${best[revfloor/$t]}"
    printf '  %.2fx of the floor\n' "$(awk "BEGIN{print ${best[revfloor/$t]} / ${best[floor/$t]}}")"
    printf '%-34s %9s' "user CPU per entry, -q $layout $n" ""
    for i in $(seq 0 $((nb - 1))); do
      printf ' %7sus' "$(awk "BEGIN{printf \"%.2f\", ${best[user/$t/$i]} * 1e6 / $n}")"
    done
    echo
  done
done
for i in $(seq 0 $((nb - 1))); do echo "#$i ${bins[$i]}"; done
