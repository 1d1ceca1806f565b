# Sourced by the benchmark scripts as `. "$here/tool.sh" "${1:-}"`: sets bin
# to the tool's absolute path (the argument, else the build's), as the runs
# cd away, and makes sure GNU time is there to measure them.
bin=${1:-$here/../build/tolvasp}
[ -x "$bin" ] || { echo "build the tool first (make), or pass its path" >&2; exit 1; }
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
if [ ! -x /usr/bin/time ]; then
  echo "needs GNU time (apt-get install time)" >&2
  exit 1
fi
