# Shared by the benchmark scripts (sourced, not run): a scratch directory
# with the C floor programs built in it, test trees, and timing.
started_in=$PWD  # what a relative path given to a script is relative to
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvasp-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/rename_floor" "$here/rename_floor.c"
cc -O2 -o "$work/rename_logged" "$here/rename_logged.c"
cc -O2 -o "$work/undo_floor" "$here/undo_floor.c"
cc -O2 -o "$work/check_first" "$here/check_first.c"

# tool_binary [PATH]: the binary under test as an absolute path, PATH or
# else the build's; fails unless it and GNU time (the timings use it) are
# there.
tool_binary() {
  local b=${1:-$here/../build/tolvasp}
  [[ $b == /* ]] || b=$started_in/$b
  [ -x "$b" ] || { echo "build the tool first (make), or pass its path" >&2; exit 1; }
  [ -x /usr/bin/time ] || { echo "needs GNU time (apt-get install time)" >&2; exit 1; }
  realpath "$b"
}

# make ROOT N DIRS...: N files img_*.jpeg spread over the directories, and
# ROOT.list with every file without its extension (for the C floors).
make_tree() {
  python3 - "$@" <<'PY'
import os, sys
root, n, dirs = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
with open(root + ".list", "w") as lst:
    i = 0
    for d in dirs:
        full = os.path.join(root, d) if d != "." else root
        os.makedirs(full, exist_ok=True)
        for _ in range(n // len(dirs)):
            stem = os.path.join(full, f"img_{i:07d}")
            open(stem + ".jpeg", "w").close()
            lst.write(os.path.relpath(stem, os.path.dirname(root) or ".") + ".\n")
            i += 1
PY
}

cd "$work"
secs=0 kib=0 user=0
# timed CMD...: best wall time of one run in $secs (from the shell's clock,
# so short runs are resolved), peak resident KiB in $kib, user-space CPU
# seconds in $user. Standard error goes to a file (err.txt).
timed() {
  sync  # the write-back of earlier runs must not land in this one
  local t0=$EPOCHREALTIME
  /usr/bin/time -f '%M %U' -o time.txt "$@" >/dev/null 2>err.txt || {
    echo "failed: $*" >&2; tail -n 5 err.txt >&2; exit 1; }
  local t1=$EPOCHREALTIME
  secs=$(awk "BEGIN{printf \"%.4f\", $t1 - $t0}")
  read -r kib user < <(tail -n 1 time.txt)
}

# The peers (bench/peer.sh), where installed: mmv and perl rename, the
# Debian packages mmv and rename.
have_peers() { command -v mmv >/dev/null && command -v file-rename >/dev/null; }
declare -A best
# record KEY: keeps the smaller time under KEY.
record() {
  local key=$1
  if [ -z "${best[$key]:-}" ] ||
     awk "BEGIN{exit !($secs < ${best[$key]})}"; then
    best[$key]=$secs
  fi
}
count() { find "$1" -name "*.$2" | wc -l; }
check() {  # check DIR EXT N
  local got; got=$(count "$1" "$2")
  [ "$got" -eq "$3" ] || { echo "$1: $got of $3 files named *.$2" >&2; exit 1; }
}
