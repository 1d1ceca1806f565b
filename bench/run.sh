#!/usr/bin/env bash
# The whole benchmark in one table of ratios, each tool run timed side by
# side with its floor in the same run:
#   rename with the history log   vs  C: lstat target + write a line + rename
#   rename with the log, quiet    vs  C: lstat of every target first, then
#                                     lstat target and source + write + rename
#   mmv, perl rename (peers)      vs  C: lstat target + write a line + rename
#   rename with -x -q             vs  C: rename(2) only
#   undo (-u)                     vs  C: lstat + rename back
#   dry run (-d), 3-level tree    vs  find DIR -name '*.jpeg' (the report
#                                     written to a file)
#   list mode (-l), 3-level tree  vs  find DIR -name '*.jpeg'
# and the user-space CPU per planned move of the logged -q run and the dry run.
# Renames run flat (one directory) and in 100 directories. With more than one
# size, the growth of each tool time from the second largest to the largest
# size is shown; with the 1,000,000 case, the peak memory per planned move
# beyond the path bytes (GNU time), and system calls per file (strace -c -f)
# at the smallest size, for planning (dry run) and moving.
# Environment: BENCH_SIZES (default "10000 100000"), BENCH_LARGE=1 adds
# 1000000, BENCH_REPEAT (default 3, best time kept), BENCH_STRACE=0 skips the
# system call counts. Usage: bench/run.sh [binary]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/tool.sh
. "$here/tool.sh" "${1:-}"
sizes=${BENCH_SIZES:-10000 100000}
[ "${BENCH_LARGE:-0}" = 1 ] && sizes="$sizes 1000000"
repeat=${BENCH_REPEAT:-3}
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

rows=()
row() {  # row LABEL N TOOL FLOOR TARGET
  local t=${best[$3]} f=${best[$4]}
  rows+=("$(printf '%-26s %8s %9ss %9ss %7sx  (target %s)' "$1" "$2" "$t" "$f" \
    "$(awk "BEGIN{printf \"%.2f\", $t / $f}")" "$5")")
}

for n in $sizes; do
  dirs100=(); for d in $(seq -w 0 99); do dirs100+=("d$d"); done
  tree=(); for a in 0 1 2 3 4 5 6 7 8 9; do for b in 0 1 2 3 4 5 6 7 8 9; do
    for c in 0 1 2 3 4 5 6 7 8 9; do tree+=("a$a/b$b/c$c"); done; done; done
  for layout in flat dirs; do
    t="$layout$n"
    if [ "$layout" = flat ]; then make_tree "$t" "$n" .; else make_tree "$t" "$n" "${dirs100[@]}"; fi
    for _ in $(seq "$repeat"); do
      rm -f .tolvasp_detail.txt
      timed "$bin" -p 'jpeg$' -r jpg -R "$t"; record "log/$t"; check "$t" jpg "$n"
      timed "$bin" -u; record "undo/$t"; check "$t" jpeg "$n"
      timed "$bin" -q -p 'jpeg$' -r jpg -R "$t"; record "logq/$t"; check "$t" jpg "$n"
      secs=$user; record "loguser/$t"
      timed "$bin" -q -u; record "undoq/$t"; check "$t" jpeg "$n"
      timed "$bin" -x -q -p 'jpeg$' -r jpg -R "$t"; record "x/$t"; check "$t" jpg "$n"
      timed ./rename_floor "$t.list" jpg jpeg; record "floor/$t"; check "$t" jpeg "$n"
      timed ./rename_logged "$t.list" jpeg jpg log.txt; record "logged/$t"
      check "$t" jpg "$n"
      timed ./undo_floor "$t.list" jpg jpeg; record "undofloor/$t"; check "$t" jpeg "$n"
      timed ./check_first "$t.list" jpeg jpg log.txt; record "checked/$t"
      check "$t" jpg "$n"
      ./rename_floor "$t.list" jpg jpeg 2>/dev/null; check "$t" jpeg "$n"
      if have_peers; then
        timed "$here/peer.sh" mmv "$t" "$layout" jpeg jpg; record "mmv/$t"
        check "$t" jpg "$n"
        timed "$here/peer.sh" perl "$t" "$layout" jpg jpeg; record "perl/$t"
        check "$t" jpeg "$n"
      fi
    done
    row "rename+log $layout" "$n" "log/$t" "logged/$t" "0.95"
    row "rename+log -q $layout" "$n" "logq/$t" "logged/$t" "0.95"
    row "log -q vs check-first $layout" "$n" "logq/$t" "checked/$t" "none"
    if have_peers; then
      row "mmv $layout (peer)" "$n" "mmv/$t" "logged/$t" "behind tolvasp"
      row "perl rename $layout (peer)" "$n" "perl/$t" "logged/$t" "behind tolvasp"
    fi
    row "rename -x -q $layout" "$n" "x/$t" "floor/$t" "1.05"
    row "undo $layout" "$n" "undo/$t" "undofloor/$t" "1.0"
    row "undo -q $layout" "$n" "undoq/$t" "undofloor/$t" "1.0"
    rows+=("$(printf 'user CPU per move -q %-5s %8s %9ss  %6s us  (target 2)' "$layout" "$n" \
      "${best[loguser/$t]}" "$(awk "BEGIN{printf \"%.2f\", ${best[loguser/$t]} * 1e6 / $n}")")")
    if [ "${BENCH_STRACE:-1}" = 1 ] && [ "$n" = "${sizes%% *}" ] &&
       command -v strace >/dev/null; then
      for what in plan move; do
        rm -f .tolvasp_detail.txt
        if [ $what = plan ]; then args=(-q -d -p 'jpeg$' -r jpg -R "$t")
        else args=(-q -p 'jpeg$' -r jpg -R "$t"); fi
        strace -c -f -o strace.txt "$bin" "${args[@]}" >/dev/null 2>&1
        calls=$(awk '$NF == "total" {print $(NF-2)}' strace.txt)
        top=$(awk 'NR > 2 && $1 !~ /^-/ && $NF != "total" {
                 printf "%s %.2f, ", $NF, ($4 ~ /^[0-9]+$/ ? $4 : $3) / '"$n"' }' \
               strace.txt | cut -c1-110)
        rows+=("$(printf 'syscalls/file %-5s %-5s %6s  %s' "$what" "$layout" \
          "$(awk "BEGIN{printf \"%.2f\", $calls / $n}")" "$top")")
        [ $what = move ] && { "$bin" -q -u >/dev/null 2>&1; }
      done
    fi
    rm -rf "$t"
  done

  t="tree$n"
  make_tree "$t" "$n" "${tree[@]}"
  for _ in $(seq "$repeat"); do
    rm -f .tolvasp_detail.txt
    timed find "$t" -name '*.jpeg'; record "find/$t"
    timed "$bin" -d -p 'jpeg$' -r jpg -R "$t"; record "dry/$t"; dry_kib=$kib
    secs=$user; record "dryuser/$t"
    timed "$bin" -l -p 'jpeg$' -R "$t"; record "list/$t"
  done
  row "dry run, 3-level tree" "$n" "dry/$t" "find/$t" "1.5"
  row "list, 3-level tree" "$n" "list/$t" "find/$t" "1.2"
  rows+=("$(printf 'user CPU per move dry run %8s %9ss  %6s us  (target 2)' "$n" \
    "${best[dryuser/$t]}" "$(awk "BEGIN{printf \"%.2f\", ${best[dryuser/$t]} * 1e6 / $n}")")")
  if [ "$n" = 1000000 ]; then
    # Path bytes of one move: source and target, each with its NUL.
    pb=$(awk '{ s += 2 * length($0) + 4 + 3 + 2 } END { printf "%.1f", s / NR }' "$t.list")
    timed "$bin" -q -d -p 'xxxxxxxx' -r jpg -R "$t"; base_kib=$kib
    rows+=("$(printf 'memory per planned move   %8s  peak %s KiB, empty run %s KiB, path bytes %s: %s bytes beyond (target 300)' \
      "$n" "$dry_kib" "$base_kib" "$pb" \
      "$(awk "BEGIN{printf \"%.0f\", ($dry_kib - $base_kib) * 1024 / $n - $pb}")")")
  fi
  rm -rf "$t" "$t.list"
done

# Growth: each tool time at the largest size over the next smaller one.
set -- $sizes
if [ $# -ge 2 ]; then
  big=${!#}; small=$(echo "$sizes" | awk '{print $(NF-1)}')
  for key in log/flat log/dirs x/flat undo/flat undo/dirs dry/tree list/tree; do
    a=${best[${key%/*}/${key#*/}$big]} b=${best[${key%/*}/${key#*/}$small]}
    rows+=("$(printf 'growth %-19s %8s %9ss %9ss %7sx  (target %s)' "$key" \
      "$small->$big" "$a" "$b" "$(awk "BEGIN{printf \"%.2f\", $a / $b}")" \
      "$(awk "BEGIN{printf \"%.1f\", 1.1 * $big / $small}")")")
  done
fi

printf '%-26s %8s %10s %10s %8s\n' case files tool floor ratio
printf '%s\n' "${rows[@]}"
