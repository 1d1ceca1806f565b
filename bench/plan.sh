#!/usr/bin/env bash
# Planning benchmark: 100,000 files flat and in a 3-level tree (10 x 10 x 10
# directories of 100 files), timing a dry run and a list run of each.
# Prints wall time and peak resident memory. Usage: bench/plan.sh [binary]
set -euo pipefail
bin=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/tolvasp}
[ -x "$bin" ] || { echo "build the tool first (make), or pass its path" >&2; exit 1; }
bin=$(realpath "$bin")
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvasp-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import os, sys
root = sys.argv[1]
flat = os.path.join(root, "flat")
os.makedirs(flat)
for i in range(100000):
    open(os.path.join(flat, f"img_{i:06d}.jpeg"), "w").close()
tree = os.path.join(root, "tree")
n = 0
for a in range(10):
    for b in range(10):
        for c in range(10):
            d = os.path.join(tree, f"a{a}", f"b{b}", f"c{c}")
            os.makedirs(d)
            for f in range(100):
                open(os.path.join(d, f"img_{n:06d}.jpeg"), "w").close()
                n += 1
PY

measure() {
  local label=$1; shift
  /usr/bin/time -f '%e %M' -o "$work/time.txt" "$@" >/dev/null 2>&1 || true
  read -r secs kib < <(tail -n 1 "$work/time.txt")
  printf '%-28s %8ss %8s MiB\n' "$label" "$secs" \
    "$(awk "BEGIN{printf \"%.1f\", $kib/1024}")"
}

if [ ! -x /usr/bin/time ]; then
  echo "needs GNU time (apt-get install time)" >&2
  exit 1
fi
cd "$work"
for t in flat tree; do
  measure "$t: dry run (-d -v 2)" "$bin" -p jpeg -r jpg -R -d "$t"
  measure "$t: list (-l)" "$bin" -p jpeg -R -l "$t"
done
