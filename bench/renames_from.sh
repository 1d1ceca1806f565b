#!/usr/bin/env bash
# Rename-list benchmark: 100,000 files in one directory renamed by a list
# given to --renames-from (40,000 onto free names, a shift of 40,000 where
# each move waits for the next, and 10,000 swaps), against the same renames
# made by a search with -c, its new names looked up in a key-value file of
# the same pairs. Both keep the history log and are undone between runs; a
# dry run of each shows planning alone. Prints the best wall time of ROUNDS
# runs (default 4), peak memory, the ratio (the target is at most 1.2) and
# the processors the machine has.
# Usage: bench/renames_from.sh [binary]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
rounds=${ROUNDS:-4}
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
bin=$(tool_binary "${1:-}")

mkdir d
python3 -c '
import os
pairs = []
for i in range(1, 40001):
    pairs.append(("c%06d" % i, "n%06d" % i))
for i in range(1, 40001):
    pairs.append(("a%06d" % i, "a%06d" % (i + 1)))
for i in range(1, 20001, 2):
    pairs.append(("s%06d" % i, "s%06d" % (i + 1)))
    pairs.append(("s%06d" % (i + 1), "s%06d" % i))
for old, _ in pairs:
    with open(os.path.join("d", old), "w") as f:
        f.write(old)
with open("list.nul", "wb") as lst, open("map.tsv", "w") as kv:
    for old, new in pairs:
        lst.write(old.encode() + b"\0" + new.encode() + b"\0")
        kv.write(old + "\t" + new + "\n")
'
cd d
from_list=(-q --renames-from ../list.nul)
by_search=(-q -c -p '^(.+)$' -r '{kv}' -k ../map.tsv)

# last FILE CONTENT: the file holds content.
last() { [ "$(cat "$1")" = "$2" ] || { echo "$1 does not hold $2" >&2; exit 1; }; }
renamed() {
  last n040000 c040000; last a040001 a040000; last s000001 s000002
  [ ! -e a000001 ] || { echo "a000001 is still there" >&2; exit 1; }
}
back() { last a000001 a000001; last s000001 s000001; last c000001 c000001; }

run_list() {
  timed "$bin" "${from_list[@]}"; record "run list"; mem_list=$kib
  renamed; timed "$bin" -u -q; back
}
run_search() {
  timed "$bin" "${by_search[@]}"; record "run search"; mem_search=$kib
  renamed; timed "$bin" -u -q; back
}
# Rounds alternate which kind goes first, so neither always meets the
# directory as the other left it.
for ((i = 0; i < rounds; i++)); do
  timed "$bin" -d "${from_list[@]}"; record "plan list"
  timed "$bin" -d "${by_search[@]}"; record "plan search"
  if ((i % 2 == 0)); then run_list; run_search; else run_search; run_list; fi
done

ratio() { awk "BEGIN{printf \"%.2f\", ${best[$1]} / ${best[$2]}}"; }
printf '%-20s %9s %9s %7s\n' "100,000 renames" "search -c" "list" ratio
for what in plan run; do
  printf '%-20s %8ss %8ss %7s\n' "$what" "${best[$what search]}" \
    "${best[$what list]}" "$(ratio "$what list" "$what search")"
done
printf '%-20s %5s MiB %5s MiB\n' "peak memory (run)" \
  "$(awk "BEGIN{printf \"%.0f\", $mem_search/1024}")" \
  "$(awk "BEGIN{printf \"%.0f\", $mem_list/1024}")"
echo "processors: $(nproc)"
