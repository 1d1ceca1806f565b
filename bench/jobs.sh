#!/usr/bin/env bash
# The jobs users bring, timed against the peers that can do them: perl
# rename (Debian's rename package, file-rename) and mmv. Each run gets a
# fresh tree and its result is checked; the tools of a round go in an order
# that rotates from round to round, and each row shows the median over the
# rounds of the ratio peer time / tool time (above 1.0: the tool is ahead).
#   flat     N files x.JPG -> x.jpg in one directory (tool, perl, mmv)
#   shift    ep000001.mkv.. -> ep000002.mkv.. with -c and {nr}; perl is
#            handed the names in reverse order, so each target is free
#   sort     "artNNN - title.mp3" -> artNNN/title.mp3 into 200 new
#            folders; perl's time counts the mkdir -p it needs first
#   small    1,000 files of the flat job, start-up counted (tool, perl, mmv)
# The tool runs with the history log, quiet (-q), as a user would run it.
# Environment: JOBS_SIZES (default "20000 100000"), JOBS (default "flat
# shift sort small"), ROUNDS (default 5), CORES (a taskset list such as
# 0,1: every command is pinned to those cores), TOOL_ARGS (more flags for
# the tool, e.g. --serial).
# Usage: bench/jobs.sh [binary]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/tool.sh
. "$here/tool.sh" "${1:-}"
command -v file-rename >/dev/null || { echo "needs perl rename (apt-get install rename)" >&2; exit 1; }
command -v mmv >/dev/null || { echo "needs mmv (apt-get install mmv)" >&2; exit 1; }
sizes=${JOBS_SIZES:-20000 100000}
jobs=${JOBS:-flat shift sort small}
rounds=${ROUNDS:-5}
cores=${CORES:-}
read -r -a tool_args <<<"${TOOL_ARGS:-}"
pin=()
ncores=$(nproc)
if [ -n "$cores" ]; then
  pin=(taskset -c "$cores")
  ncores=$("${pin[@]}" nproc)
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvasp-jobs-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# tree JOB N: a fresh tree t for the job.
tree() {
  rm -rf t
  python3 - "$1" "$2" <<'PY'
import os, sys
job, n = sys.argv[1], int(sys.argv[2])
os.mkdir("t")
for i in range(n):
    if job == "shift":
        name = "ep%06d.mkv" % (i + 1)
    elif job == "sort":
        name = "art%03d - title%06d.mp3" % (i % 200, i)
    else:
        name = "img_%06d.JPG" % i
    open(os.path.join("t", name), "w").close()
PY
}

# verify JOB N: the tree holds what the job makes of it.
verify() {
  python3 - "$1" "$2" <<'PY'
import os, sys
job, n = sys.argv[1], int(sys.argv[2])
if job == "shift":
    want = {"ep%06d.mkv" % (i + 2) for i in range(n)}
    got = {e for e in os.listdir("t") if not e.startswith(".")}
elif job == "sort":
    want = {"art%03d/title%06d.mp3" % (i % 200, i) for i in range(n)}
    got = set()
    for d in os.listdir("t"):
        if d.startswith("."):
            continue
        p = os.path.join("t", d)
        got |= {d + "/" + e for e in os.listdir(p)} if os.path.isdir(p) else {d}
else:
    want = {"img_%06d.jpg" % i for i in range(n)}
    got = {e for e in os.listdir("t") if not e.startswith(".")}
if got != want:
    sys.exit("%s: %d names wrong, %d missing" % (job, len(got - want), len(want - got)))
PY
}

# The command of each tool for a job, run in t.
tool_cmd() {
  case $1 in
    flat | small) echo "$bin -q ${tool_args[*]} -p '\\.JPG\$' -r .jpg" ;;
    shift) echo "$bin -q ${tool_args[*]} -c -p '^ep\\d{6}' -r 'ep{nr}' -n 2 --nr-width 6" ;;
    sort) echo "$bin -q ${tool_args[*]} -p '^(art\\d{3}) - (.*)\$' -r '\${1}/\${2}'" ;;
  esac
}
perl_cmd() {
  case $1 in
    flat | small) echo "find . -maxdepth 1 -name '*.JPG' -print0 | file-rename -0 's/\\.JPG\$/.jpg/'" ;;
    shift) echo "find . -maxdepth 1 -name 'ep*.mkv' -print0 | sort -rz |" \
      "file-rename -0 's{^\\./ep(\\d{6})}{sprintf(\"./ep%06d\", \$1 + 1)}e'" ;;
    sort) echo "mkdir -p art{000..199} && find . -maxdepth 1 -name 'art* - *.mp3' -print0 |" \
      "file-rename -0 's/^\\.\\/(art\\d{3}) - /.\\/\$1\\//'" ;;
  esac
}
mmv_cmd() {
  case $1 in
    flat | small) echo "mmv '*.JPG' '#1.jpg'" ;;
    *) echo "" ;;  # mmv cannot count up nor make folders
  esac
}

secs=0
# timed JOB N TOOL: a fresh tree, the tool's command on it timed, checked.
timed_run() {
  local job=$1 n=$2 cmd
  cmd=$("$3_cmd" "$job")
  tree "$job" "$n"
  sync
  local t0=$EPOCHREALTIME
  (cd t && "${pin[@]}" bash -c "$cmd" >/dev/null 2>../err.txt) || {
    echo "failed: $cmd" >&2; tail -n 5 err.txt >&2; exit 1; }
  local t1=$EPOCHREALTIME
  secs=$(awk "BEGIN{printf \"%.4f\", $t1 - $t0}")
  verify "$job" "$n"
}

median() { sort -g | awk '{v[NR] = $1} END {
  printf "%.2f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "cores: $ncores${cores:+ (taskset -c $cores)}; rounds: $rounds; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-7s %7s %9s %9s %9s %12s %12s\n' job files tool perl mmv "perl/tool" "mmv/tool"
for job in $jobs; do
  job_sizes=$sizes
  [ "$job" = small ] && job_sizes=1000
  for n in $job_sizes; do
    peers=(tool perl)
    [ -n "$(mmv_cmd "$job")" ] && peers+=(mmv)
    declare -A times=()
    perl_ratios=() mmv_ratios=()
    for ((r = 0; r < rounds; r++)); do
      declare -A t=()
      for ((k = 0; k < ${#peers[@]}; k++)); do
        p=${peers[$(((k + r) % ${#peers[@]}))]}
        timed_run "$job" "$n" "$p"
        t[$p]=$secs
        times[$p]+="$secs "
      done
      perl_ratios+=("$(awk "BEGIN{print ${t[perl]} / ${t[tool]}}")")
      [ -n "${t[mmv]:-}" ] && mmv_ratios+=("$(awk "BEGIN{print ${t[mmv]} / ${t[tool]}}")")
      unset t
    done
    med() { printf '%s\n' $1 | median; }
    mt=$(med "${times[tool]}") mp=$(med "${times[perl]}") mm=- rm=-
    if [ -n "${times[mmv]:-}" ]; then
      mm=$(med "${times[mmv]}")
      rm=$(printf '%s\n' "${mmv_ratios[@]}" | median)
    fi
    rp=$(printf '%s\n' "${perl_ratios[@]}" | median)
    printf '%-7s %7s %8ss %8ss %8s%s %12s %12s\n' "$job" "$n" "$mt" "$mp" "$mm" \
      "$([ "$mm" = - ] || echo s)" "$rp" "$rm"
    unset times
  done
done
echo "times: medians; ratios: medians of per-round ratios; load after: $(cut -d' ' -f1-3 /proc/loadavg)"
