#!/usr/bin/env bash
# Before and after: several builds of tolvasp timed in turn on the same
# trees, each round also timing the C floors, so that the effect of one
# change is not lost in the drift of the machine. The builds take turns in a
# rotating order. One row per case, one column per build: tool time over its
# floor, best of BENCH_REPEAT rounds (default 3).
#   rename+log -q    vs  lstat target + write + rename (rename_logged)
#   rename+log -q    vs  all targets checked first (check_first)
#   rename -x        vs  rename(2) only (rename_floor)
#   undo -q          vs  lstat + rename back (undo_floor)
#   dry run -q, list vs  find DIR -name '*.jpeg' on a 3-level tree
# Usage: bench/compare.sh N BINARY...   e.g. bench/compare.sh 100000 old/tolvasp build/tolvasp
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
for layout in flat dirs tree; do
  t=$layout$n
  case $layout in
    flat) make_tree "$t" "$n" . ;;
    dirs) make_tree "$t" "$n" $(for d in $(seq -w 0 99); do echo "d$d"; done) ;;
    tree) make_tree "$t" "$n" $(for a in 0 1 2 3 4 5 6 7 8 9; do
            for b in 0 1 2 3 4 5 6 7 8 9; do
              for c in 0 1 2 3 4 5 6 7 8 9; do echo "a$a/b$b/c$c"; done
            done; done) ;;
  esac
  for r in $(seq "$repeat"); do
    if [ "$layout" = tree ]; then
      timed find "$t" -name '*.jpeg'; record "find/$layout"
    else
      timed ./rename_logged "$t.list" jpeg jpg log.txt; record "logged/$layout"
      timed ./undo_floor "$t.list" jpg jpeg; record "undofloor/$layout"
      timed ./check_first "$t.list" jpeg jpg log.txt; record "checked/$layout"
      timed ./rename_floor "$t.list" jpg jpeg; record "floor/$layout"
      check "$t" jpeg "$n"
    fi
    for k in $(seq 0 $((nb - 1))); do
      i=$(((k + r) % nb))
      b=${bins[$i]}
      rm -f .tolvasp_detail.txt
      if [ "$layout" = tree ]; then
        timed "$b" -q -d -p 'jpeg$' -r jpg -R "$t"; record "dry/$layout/$i"
        timed "$b" -l -p 'jpeg$' -R "$t"; record "list/$layout/$i"
        continue
      fi
      timed "$b" -q -p 'jpeg$' -r jpg -R "$t"; record "logq/$layout/$i"
      check "$t" jpg "$n"
      timed "$b" -q -u; record "undoq/$layout/$i"; check "$t" jpeg "$n"
      timed "$b" -x -p 'jpeg$' -r jpg -R "$t"; record "x/$layout/$i"
      check "$t" jpg "$n"
      ./rename_floor "$t.list" jpg jpeg 2>/dev/null; check "$t" jpeg "$n"
    done
  done
  rm -rf "$t" "$t.list"
done

line() {  # line LABEL TOOL-KEY FLOOR-KEY
  local out
  out=$(printf '%-32s %8ss' "$1" "${best[$3]}")
  for i in $(seq 0 $((nb - 1))); do
    out+=$(printf ' %8sx' "$(awk "BEGIN{printf \"%.2f\", ${best[$2/$i]} / ${best[$3]}}")")
  done
  echo "$out"
}
printf '%-32s %9s' "case ($n files)" floor
for i in $(seq 0 $((nb - 1))); do printf ' %9s' "#$i"; done
echo
for layout in flat dirs; do
  line "rename+log -q $layout / logged" "logq/$layout" "logged/$layout"
  line "rename+log -q $layout / check-first" "logq/$layout" "checked/$layout"
  line "rename -x $layout / rename only" "x/$layout" "floor/$layout"
  line "undo -q $layout / undo floor" "undoq/$layout" "undofloor/$layout"
done
line "dry run 3-level tree / find" "dry/tree" "find/tree"
line "list 3-level tree / find" "list/tree" "find/tree"
for i in $(seq 0 $((nb - 1))); do echo "#$i ${bins[$i]}"; done
