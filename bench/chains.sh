#!/usr/bin/env bash
# Chain benchmark: 100,000 files f000001..f100000 in one directory, shifted by
# one with -c (to f000002..f100001, so every move but the last waits for the
# next and the run goes from the end), against an ordinary rename of the same
# files onto free names (to g000001..g100000). Both keep the history log and
# are undone between runs; a dry run of each shows planning alone, and a C
# floor makes the same moves in the same order with the checks and the log
# line each move gets (pairs_floor.c). Prints the best wall time of ROUNDS
# runs (default 4), peak memory, and the ratio; then the least user CPU of
# each, per move, which a busy machine disturbs less than the wall time.
# Usage: bench/chains.sh [binary]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
rounds=${ROUNDS:-4}
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
bin=$(tool_binary "${1:-}")

mkdir d
python3 -c '
import os
for i in range(1, 100001):
    with open(os.path.join("d", "f%06d" % i), "w") as f:
        f.write(str(i))
'
# The moves of each kind in the order they are made, for the floor.
python3 -c '
with open("ordinary.pairs", "w") as o, open("ordinary.back", "w") as b:
    for i in range(1, 100001):
        o.write("f%06d\tg%06d\n" % (i, i))
        b.write("g%06d\tf%06d\n" % (i, i))
with open("shift.pairs", "w") as o, open("shift.back", "w") as b:
    for i in range(100000, 0, -1):
        o.write("f%06d\tf%06d\n" % (i, i + 1))
    for i in range(1, 100001):
        b.write("f%06d\tf%06d\n" % (i + 1, i))
'
cc -O2 -o pairs_floor "$here/pairs_floor.c"
cd d
ordinary=(-q -p '^f' -r g)
shift_up=(-q -c -p '^f\d{6}$' -r 'f{nr}' -n 2 --nr-width 6)

# note KEY: record under KEY, and the user CPU under "user KEY".
note() {
  record "$1"
  local wall=$secs
  secs=$user
  record "user $1"
  secs=$wall
}

# last FILE CONTENT: the file holds content (the shift kept every content).
last() { [ "$(cat "$1")" = "$2" ] || { echo "$1 does not hold $2" >&2; exit 1; }; }

run_ordinary() {
  timed "$bin" "${ordinary[@]}"; note "run ordinary"; mem_ordinary=$kib
  last g100000 100000
  timed "$bin" -u -q; note "undo ordinary"
}
run_shift() {
  timed "$bin" "${shift_up[@]}"; note "run shift -c"; mem_shift=$kib
  last f100001 100000; last f000002 1
  [ ! -e f000001 ] || { echo "f000001 is still there" >&2; exit 1; }
  timed "$bin" -u -q; note "undo shift -c"
  last f000001 1
}
# Rounds alternate which kind goes first, so neither always meets the
# directory as the other left it.
for ((i = 0; i < rounds; i++)); do
  timed "$bin" -d "${ordinary[@]}"; note "plan ordinary"
  timed "$bin" -d "${shift_up[@]}"; note "plan shift -c"
  if ((i % 2 == 0)); then run_ordinary; run_shift; else run_shift; run_ordinary; fi
  timed ../pairs_floor ../ordinary.pairs ../floor.log; note "floor ordinary"
  ../pairs_floor ../ordinary.back ../floor.log
  timed ../pairs_floor ../shift.pairs ../floor.log; note "floor shift -c"
  ../pairs_floor ../shift.back ../floor.log
  last f000001 1
done

ratio() { awk "BEGIN{printf \"%.2f\", ${best[$1]} / ${best[$2]}}"; }
printf '%-16s %9s %9s %7s\n' "" ordinary "shift -c" ratio
for what in plan run undo floor; do
  printf '%-16s %8ss %8ss %7s\n' "$what" "${best[$what ordinary]}" \
    "${best[$what shift -c]}" "$(ratio "$what shift -c" "$what ordinary")"
done
per_move() { awk "BEGIN{printf \"%.2f\", ${best[user $1]} * 10}"; }
printf '%-16s %9s %9s %7s\n' "user CPU, us/move" ordinary "shift -c" ratio
for what in plan run undo; do
  printf '%-16s %9s %9s %7s\n' "$what" "$(per_move "$what ordinary")" \
    "$(per_move "$what shift -c")" "$(ratio "user $what shift -c" "user $what ordinary")"
done
printf '%-16s %6s MiB %6s MiB\n' "peak memory (run)" \
  "$(awk "BEGIN{printf \"%.0f\", $mem_ordinary/1024}")" \
  "$(awk "BEGIN{printf \"%.0f\", $mem_shift/1024}")"
