#!/usr/bin/env bash
# Builds the Debian packages of this build with cpack and runs lintian on the
# probe's and the daemon's: no error and no warning may be left, apart from
# what the packages' own overrides explain (installed with them, in
# /usr/share/lintian/overrides). Skipped (77) without cpack, dpkg or lintian.
#   usage: lintian_test.sh BUILD_DIR
set -uo pipefail
SKIP=77
build=$1
command -v dpkg >/dev/null && command -v cpack >/dev/null || { echo "SKIPPED: no dpkg or cpack"; exit $SKIP; }
command -v lintian >/dev/null || { echo "SKIPPED: no lintian"; exit $SKIP; }
command -v dpkg-shlibdeps >/dev/null || { echo "FAIL: dpkg-shlibdeps (dpkg-dev) is needed; scripts/setup installs it"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
  echo "FAIL: cpack -G DEB"; cat "$work/cpack.log"; exit 1
fi
fail=0
for package in kelvaro kelvaro-daemon; do
  deb=$(ls "$work"/${package}_*.deb 2>/dev/null | head -n 1)
  [ -n "$deb" ] || { echo "FAIL: no $package package built"; fail=1; continue; }
  # Informational tags are shown for the record; only errors and warnings fail.
  if ! out=$(lintian --display-info --fail-on error,warning "$deb" 2>&1); then
    echo "FAIL: lintian $(basename "$deb"):"; echo "$out" | sed 's/^/    /'; fail=1
  else
    echo "OK: lintian $(basename "$deb")"; [ -z "$out" ] || echo "$out" | grep -E '^[A-Z]: ' | sed 's/^/    /'
  fi
done
exit $fail
