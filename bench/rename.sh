#!/usr/bin/env bash
# Rename benchmark: 100,000 files flat and in a 3-level tree (10 x 10 x 10
# directories of 100 files), renamed by the tool with the history log (with
# and without -q) and with -x, beside two C floors over the same files: a
# plain loop of rename(2) calls, and a loop of lstat target + write one log
# line + rename(2). A dry run (-d -q) of the same search shows what planning
# alone costs. Each real run renames every file, alternating between .jpeg and
# .jpg, and the count of renamed files is checked after it. Prints wall time
# and peak resident memory. Usage: bench/rename.sh [binary]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/tool.sh
. "$here/tool.sh" "${1:-}"
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvasp-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

cc -O2 -o "$work/rename_floor" "$here/rename_floor.c"
cc -O2 -o "$work/rename_logged" "$here/rename_logged.c"

# The trees and, for the C floors, the list of their files without extension.
python3 - "$work" <<'PY'
import os, sys
root = sys.argv[1]
def make(name, dirs):
    with open(os.path.join(root, name + ".list"), "w") as lst:
        n = 0
        for d in dirs:
            os.makedirs(os.path.join(root, d))
            for _ in range(100000 // len(dirs)):
                stem = os.path.join(d, f"img_{n:06d}")
                open(os.path.join(root, stem + ".jpeg"), "w").close()
                lst.write(stem + ".\n")
                n += 1
make("flat", ["flat"])
make("tree", [f"tree/a{a}/b{b}/c{c}"
              for a in range(10) for b in range(10) for c in range(10)])
PY

cd "$work"
# Runs "$@" renaming every file of $t from $ext to $next (none for a dry run,
# where next is ext), then checks that all 100,000 files have extension next.
measure() {
  local label=$1 next=$2; shift 2
  rm -f .tolvasp_detail.txt
  /usr/bin/time -f '%e %M' -o time.txt "$@" >/dev/null 2>&1 || true
  read -r secs kib < <(tail -n 1 time.txt)
  local moved
  moved=$(find "$t" -name "*.$next" | wc -l)
  local logged=-
  [ -f .tolvasp_detail.txt ] && logged=$(wc -l < .tolvasp_detail.txt)
  [ "$moved" -eq 100000 ] || { echo "$t: $label: not every file renamed" >&2; exit 1; }
  [ "$next" = "$ext" ] && moved=-  # a dry run: every file kept its name
  printf '%-28s %8ss %8s MiB  %6s renamed  %6s logged\n' "$t: $label" "$secs" \
    "$(awk "BEGIN{printf \"%.1f\", $kib/1024}")" "$moved" "$logged"
  ext=$next
}
other() { [ "$ext" = jpeg ] && echo jpg || echo jpeg; }

for t in flat tree; do
  ext=jpeg
  measure "tool, dry run -d -q" "$ext" "$bin" -q -d -p "$ext\$" -r "$(other)" -R "$t"
  n=$(other); measure "tool, log" "$n" "$bin" -p "$ext\$" -r "$n" -R "$t"
  n=$(other); measure "tool, log, -q" "$n" "$bin" -q -p "$ext\$" -r "$n" -R "$t"
  n=$(other); measure "tool, -x" "$n" "$bin" -x -p "$ext\$" -r "$n" -R "$t"
  n=$(other); measure "C: rename(2)" "$n" ./rename_floor "$t.list" "$ext" "$n"
  n=$(other); measure "C: lstat+write+rename" "$n" \
    ./rename_logged "$t.list" "$ext" "$n" .tolvasp_detail.txt
done
