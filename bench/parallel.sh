#!/usr/bin/env bash
# Moves of different directories on several threads, against the serial
# floor: the C loop lstat target + write a line + rename (rename_logged.c),
# one path after another. Rows: 100,000 files in 100 directories (and with
# BENCH_LARGE=1 1,000,000 in 1,000) with the default threads, with
# --serial, and with the tool held to 2 cores (taskset -c 0,1); a flat
# directory of 100,000 files, which must not be slower than --serial.
# Each run quiet, with the history log. Goal: <= 0.35x of the floor on 8 or
# more cores. Environment: BENCH_REPEAT (default 3, best time kept).
# Usage: bench/parallel.sh [binary]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/tool.sh
. "$here/tool.sh" "${1:-}"
repeat=${BENCH_REPEAT:-3}
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

cases=("100000 100")
[ "${BENCH_LARGE:-0}" = 1 ] && cases+=("1000000 1000")
cases+=("100000 1")

rows=()
row() {  # row LABEL N TOOL FLOOR
  local t=${best[$3]} f=${best[$4]}
  rows+=("$(printf '%-34s %8s %9ss %9ss %7sx' "$1" "$2" "$t" "$f" \
    "$(awk "BEGIN{printf \"%.2f\", $t / $f}")")")
}

for c in "${cases[@]}"; do
  read -r n d <<<"$c"
  dirs=()
  if [ "$d" = 1 ]; then dirs=(.); else for i in $(seq 1 "$d"); do dirs+=("d$i"); done; fi
  t="t${n}_$d"
  make_tree "$t" "$n" "${dirs[@]}"
  two=(taskset -c 0,1)
  for _ in $(seq "$repeat"); do
    for mode in threads serial two; do
      rm -f .tolvasp_detail.txt
      case $mode in
        threads) timed "$bin" -q -p 'jpeg$' -r jpg -R "$t" ;;
        serial) timed "$bin" -q --serial -p 'jpeg$' -r jpg -R "$t" ;;
        two) timed "${two[@]}" "$bin" -q -p 'jpeg$' -r jpg -R "$t" ;;
      esac
      record "$mode/$t"; check "$t" jpg "$n"
      "$bin" -q -u; check "$t" jpeg "$n"
    done
    rm -f log.txt
    timed ./rename_logged "$t.list" jpeg jpg log.txt; record "floor/$t"
    timed ./rename_logged "$t.list" jpg jpeg log.txt
  done
  where="$d dir(s)"
  row "threads, $where" "$n" "threads/$t" "floor/$t"
  row "--serial, $where" "$n" "serial/$t" "floor/$t"
  row "2 cores (taskset), $where" "$n" "two/$t" "floor/$t"
  row "threads vs --serial, $where" "$n" "threads/$t" "serial/$t"
  rm -rf "$t" "$t.list"
done

printf '%-34s %8s %10s %10s %8s\n' "case" "files" "tool" "floor" "ratio"
printf '%s\n' "${rows[@]}"
echo "cores: $(nproc)"
