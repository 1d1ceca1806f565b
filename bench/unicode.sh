#!/usr/bin/env bash
# Unicode forms and case conversion: dry runs over 100,000 files (N), flat in
# one directory (checked on threads) and spread over 100 directories (checked
# on the walk's thread), with names in ASCII (img_0000001.jpeg) and names
# that are not (Ağaç_0000001 中文 é.jpeg, the é decomposed), and names whose
# words are all different (三丁_0000001.jpeg: two Han characters that no other
# name has, which no memo of words spares the transliteration). Each run keeps
# every name (-p '.+' -r '$0') and adds --normalize=nfc, --ascii, or the case
# conversion \U, so the base run is the floor each form is measured against.
# With a second binary OLD (say one whose \U maps one code point to one),
# its \U runs are shown beside. Prints the best wall time of ROUNDS runs
# (default 3), user CPU and peak memory. Usage: bench/unicode.sh [binary [OLD]]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/tool.sh
. "$here/tool.sh" "${1:-}"
old=${2:-}
[ -z "$old" ] || old=$(realpath "$old")
rounds=${ROUNDS:-3}
n=${N:-100000}
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

python3 - "$n" <<'PY'
import os, sys
n = int(sys.argv[1])
def unique(i):  # two of the 20,902 unified Han characters, by i
    return chr(0x4E00 + i % 20902) + chr(0x4E00 + i // 20902)
for kind, name in (("ascii", lambda i: f"img_{i:07d}.jpeg"),
                   ("other", lambda i: f"Ag\u0306a\u00e7_{i:07d} \u4e2d\u6587 e\u0301.jpeg"),
                   ("unique", lambda i: f"{unique(i)}_{i:07d}.jpeg")):
    for layout, dirs in (("flat", 1), ("spread", 100)):
        for i in range(n):
            d = os.path.join(f"{kind}-{layout}", f"d{i % dirs:02d}")
            os.makedirs(d, exist_ok=True)
            open(os.path.join(d, name(i)), "w").close()
PY

best_of() {  # best_of TOOL ARGS...: the best of $rounds runs into secs/user/kib
  local b="" bu="" bk=""
  for _ in $(seq "$rounds"); do
    timed "$@"
    if [ -z "$b" ] || awk "BEGIN{exit !($secs < $b)}"; then
      b=$secs bu=$user bk=$kib
    fi
  done
  secs=$b user=$bu kib=$bk
}

printf '%-8s %-7s %-22s %9s %9s %9s %9s\n' names layout run wall user MiB "vs base"
for kind in ascii other unique; do
  for layout in flat spread; do
    tree=$kind-$layout
    base=""
    for form in base nfc ascii upper old-upper; do
      case $form in
        base) args=(-p '.+' -r '$0') ;;
        nfc) args=(-p '.+' -r '$0' --normalize=nfc) ;;
        ascii) args=(-p '.+' -r '$0' --ascii) ;;
        upper|old-upper) args=(-p '.+' -r '\U$0') ;;
      esac
      tool=$bin
      if [ "$form" = old-upper ]; then
        [ -n "$old" ] || continue
        tool=$old
      fi
      best_of "$tool" -q -R -d "${args[@]}" "$tree"
      [ -n "$base" ] || base=$secs
      printf '%-8s %-7s %-22s %8ss %8ss %9s %8sx\n' "$kind" "$layout" "$form" \
        "$secs" "$user" "$(awk "BEGIN{printf \"%.1f\", $kib/1024}")" \
        "$(awk "BEGIN{printf \"%.2f\", $secs / $base}")"
    done
  done
done
