#!/usr/bin/env bash
# The Prometheus rules in dist/prometheus/: `promtool check rules` accepts
# them and `promtool test rules` shows their alerts firing when they should.
#   prometheus_rules_test.sh RULES_DIR TOOLS_DIR
# promtool comes from PATH or, failing that, out of Debian's prometheus
# package, fetched with apt-get download and only promtool unpacked into
# TOOLS_DIR: installing the package would start a Prometheus server.
# Exits 77 (skipped) when neither works (no network, no Debian archive).
set -euo pipefail
rules=$1 tools=$2
promtool=$(command -v promtool || true)
if [ -z "$promtool" ]; then
  promtool=$tools/usr/bin/promtool
  if [ ! -x "$promtool" ]; then
    mkdir -p "$tools"
    deb=$(ls "$tools"/prometheus_*.deb 2>/dev/null | head -n 1 || true)
    if [ -z "$deb" ]; then
      if ! (cd "$tools" && apt-get download prometheus >/dev/null 2>&1); then
        echo "SKIP: no promtool on PATH, and 'apt-get download prometheus' failed"
        exit 77
      fi
      deb=$(ls "$tools"/prometheus_*.deb | head -n 1)
    fi
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$tools" ./usr/bin/promtool
  fi
fi
cd "$rules"
"$promtool" check rules kelvaro-daemon.rules.yml
"$promtool" test rules kelvaro-daemon.rules.test.yml
