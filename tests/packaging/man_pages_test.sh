#!/usr/bin/env bash
# The man pages format without a single groff warning, at the usual width
# and a narrow one.   usage: man_pages_test.sh PAGE...
set -uo pipefail
command -v groff >/dev/null || { echo "SKIPPED: no groff"; exit 77; }
fail=0
for page in "$@"; do
  for width in 80 60; do
    out=$(groff -man -Tutf8 -ww -rLL=${width}n "$page" 2>&1 >/dev/null)
    if [ -n "$out" ]; then echo "FAIL: $page at $width columns:"; echo "$out"; fail=1; fi
  done
  name=$(basename "$page"); name=${name%.*}
  head -n 1 "$page" | grep -qi "^\.TH ${name//-/\\\\-} " || { echo "FAIL: $page: .TH does not name $name"; fail=1; }
done
[ $fail -eq 0 ] && echo "OK: $*"
exit $fail
