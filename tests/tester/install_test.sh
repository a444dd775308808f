#!/bin/sh
# cmake --install of the "sondar" component: the program, its menu entry and
# the icon the entry names, and nothing of the other programs.
#   install_test.sh BUILD_DIR
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --component sondar --prefix "$prefix" >/dev/null
fail=0
check() { if eval "$1"; then echo "ok     $2"; else echo "FAILED $2"; fail=1; fi; }
entry=$prefix/share/applications/sondar.desktop
check '[ -x "$prefix/bin/sondar" ]' "bin/sondar is installed"
check '[ -f "$entry" ] && grep -qx "Exec=sondar" "$entry" && grep -qx "Type=Application" "$entry"' \
  "the menu entry starts sondar"
icon=$(sed -n 's/^Icon=//p' "$entry" 2>/dev/null)
check '[ -n "$icon" ] && [ -f "$prefix/share/pixmaps/$icon.png" ]' "the icon the entry names is installed ($icon)"
check '[ "$(find "$prefix" -type f | wc -l)" -eq 3 ]' "only those three files"
exit $fail
