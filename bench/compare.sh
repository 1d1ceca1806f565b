#!/usr/bin/env bash
# Before and after: several builds of tolvasp timed in turn on the same
# trees, each round also timing the C floors, so that the effect of one
# change is not lost in the drift of the machine. The builds take turns in a
# rotating order. One row per case, one column per build: tool time over its
# floor, best of BENCH_REPEAT rounds (default 3), and the target where there
# is one.
#   rename+log -q    vs  lstat target + write + rename (rename_logged)
#   rename+log -q    vs  all targets checked first (check_first)
#   mmv, perl rename vs  rename_logged (the peers, bench/peer.sh)
#   rename -x -q     vs  rename(2) only (rename_floor)
#   undo -q          vs  lstat + rename back (undo_floor)
#   dry run -d, list vs  find DIR -name '*.jpeg' on a 3-level tree (the dry
#                        run's report written to a file)
# and the user-space CPU per planned move of rename+log -q and the dry run.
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
      if have_peers; then
        timed "$here/peer.sh" mmv "$t" "$layout" jpeg jpg; record "mmv/$layout"
        check "$t" jpg "$n"
        timed "$here/peer.sh" perl "$t" "$layout" jpg jpeg; record "perl/$layout"
        check "$t" jpeg "$n"
      fi
    fi
    for k in $(seq 0 $((nb - 1))); do
      i=$(((k + r) % nb))
      b=${bins[$i]}
      rm -f .tolvasp_detail.txt
      if [ "$layout" = tree ]; then
        timed "$b" -d -p 'jpeg$' -r jpg -R "$t"; record "dry/$layout/$i"
        secs=$user; record "dryuser/$layout/$i"
        timed "$b" -l -p 'jpeg$' -R "$t"; record "list/$layout/$i"
        continue
      fi
      timed "$b" -q -p 'jpeg$' -r jpg -R "$t"; record "logq/$layout/$i"
      secs=$user; record "loguser/$layout/$i"
      check "$t" jpg "$n"
      timed "$b" -q -u; record "undoq/$layout/$i"; check "$t" jpeg "$n"
      timed "$b" -x -q -p 'jpeg$' -r jpg -R "$t"; record "x/$layout/$i"
      check "$t" jpg "$n"
      ./rename_floor "$t.list" jpg jpeg 2>/dev/null; check "$t" jpeg "$n"
    done
  done
  rm -rf "$t" "$t.list"
done

cells() {  # cells KEY AWK-EXPR UNIT: one cell per build, x its time under KEY
  for i in $(seq 0 $((nb - 1))); do
    printf ' %8s%s' "$(awk -v x="${best[$1/$i]}" "BEGIN{printf \"%.2f\", $2}")" "$3"
  done
}
line() {  # line LABEL TOOL-KEY FLOOR-KEY [TARGET]
  echo "$(printf '%-36s %8ss' "$1" "${best[$3]}")$(cells "$2" "x / ${best[$3]}" x)" \
    "${4:+ (target $4)}"
}
perfile() {  # perfile LABEL KEY TARGET: microseconds per file of KEY
  echo "$(printf '%-36s %9s' "$1" "")$(cells "$2" "x * 1e6 / $n" us)  (target $3)"
}
peer() {  # peer LABEL PEER-KEY FLOOR-KEY: a peer's ratio, the same in every column
  [ -n "${best[$2]:-}" ] || return 0
  printf '%-36s %8ss %8sx\n' "$1" "${best[$3]}" \
    "$(awk "BEGIN{printf \"%.2f\", ${best[$2]} / ${best[$3]}}")"
}
printf '%-36s %9s' "case ($n files)" floor
for i in $(seq 0 $((nb - 1))); do printf ' %9s' "#$i"; done
echo
for layout in flat dirs; do
  line "rename+log -q $layout / logged" "logq/$layout" "logged/$layout" "0.95"
  line "rename+log -q $layout / check-first" "logq/$layout" "checked/$layout"
  peer "  mmv $layout / logged" "mmv/$layout" "logged/$layout"
  peer "  perl rename $layout / logged" "perl/$layout" "logged/$layout"
  line "rename -x -q $layout / rename only" "x/$layout" "floor/$layout" "1.05"
  line "undo -q $layout / undo floor" "undoq/$layout" "undofloor/$layout" "1.0"
  perfile "user CPU per move, -q $layout" "loguser/$layout" "2us"
done
line "dry run -d 3-level tree / find" "dry/tree" "find/tree" "1.5"
line "list 3-level tree / find" "list/tree" "find/tree" "1.2"
perfile "user CPU per move, dry run" "dryuser/tree" "2us"
for i in $(seq 0 $((nb - 1))); do echo "#$i ${bins[$i]}"; done
