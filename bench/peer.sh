#!/usr/bin/env bash
# One peer doing the benchmark's rename of a tree made by make_tree (lib.sh),
# FROM to TO on every file: bench/peer.sh mmv|perl ROOT flat|dirs FROM TO.
# mmv matches with its own globs; perl rename is handed the names by find.
set -euo pipefail
peer=$1 root=$2 layout=$3 from=$4 to=$5
case $peer in
  mmv)
    if [ "$layout" = flat ]; then mmv "$root/*.$from" "$root/#1.$to"
    else mmv "$root/*/*.$from" "$root/#1/#2.$to"; fi ;;
  perl)
    find "$root" -name "*.$from" -print0 | file-rename -0 "s/\\.$from\$/.$to/" ;;
  *) echo "unknown peer $peer" >&2; exit 2 ;;
esac
