#!/usr/bin/env bash
# Forced undo benchmark: a run renames N files (default 20,000) in one
# directory; a plain undo (-u -q) of all N is timed against a forced undo
# (-U -q) of the same log where the way back of 90 % of them is taken, so
# that 90 % of the records fail ("refusing to overwrite") and only the rest
# are undone. Prints both times and their ratio (the forced undo should stay
# within 1.5 times the plain one). Each undo is checked to have done what it
# says. Environment: BENCH_UNDO_FILES (default 20000), BENCH_REPEAT (default
# 3, best time kept). Usage: bench/undo_forced.sh [binary]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/tool.sh
. "$here/tool.sh" "${1:-}"
n=${BENCH_UNDO_FILES:-20000}
repeat=${BENCH_REPEAT:-3}
failing=$((n * 9 / 10))
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

make_tree d "$n" .
renamed() { "$bin" -q -p 'jpeg$' -r jpg d; }
# Takes the way back of the first $failing files.
block() {
  python3 - "$failing" <<'PY'
import os, sys
names = sorted(os.listdir("d"))[: int(sys.argv[1])]
with open("blockers.txt", "w") as out:
    for name in names:
        path = os.path.join("d", name[: -len("jpg")] + "jpeg")
        open(path, "w").close()
        out.write(path + "\n")
PY
}
unblock() { xargs rm -f <blockers.txt; }

for _ in $(seq "$repeat"); do
  renamed
  timed "$bin" -q -u
  record plain
  [ "$(find d -name '*.jpeg' | wc -l)" -eq "$n" ] || { echo "plain undo: not all back" >&2; exit 1; }
  [ ! -e .tolvasp_detail.txt ] || { echo "plain undo: log left" >&2; exit 1; }

  renamed
  block
  # A forced undo with failures exits 1; timed wants 0.
  sync
  t0=$EPOCHREALTIME
  "$bin" -q -U 2>/dev/null && { echo "forced undo: no failure" >&2; exit 1; }
  t1=$EPOCHREALTIME
  secs=$(awk "BEGIN{printf \"%.4f\", $t1 - $t0}")
  record forced
  [ "$(wc -l <.tolvasp_detail.txt)" -eq "$failing" ] || { echo "forced undo: wrong records left" >&2; exit 1; }
  rm -f .tolvasp_detail.txt
  unblock
  find d -name '*.jpg' -exec sh -c 'for f; do mv "$f" "${f%jpg}jpeg"; done' _ {} +
done

printf '%-44s %9ss\n' "plain undo of $n records (-u -q)" "${best[plain]}"
printf '%-44s %9ss\n' "forced undo, $failing of $n failing (-U -q)" "${best[forced]}"
printf '%-44s %9sx  (target at most 1.5x)\n' "ratio" \
  "$(awk "BEGIN{printf \"%.2f\", ${best[forced]} / ${best[plain]}}")"
