#!/usr/bin/env bash
# A short run of each kelvaro-loadgen mode against the real daemon: the
# generator's INVITE is one the daemon answers, and its counting adds up.
# Figures are the benchmark's business (scripts/bench-daemon), not this one's.
#   usage: loadgen_smoke_test.sh LOADGEN DAEMON
set -uo pipefail
loadgen=$1 daemon=$2
log=$(mktemp)
"$daemon" --address 127.0.0.1 --port 0 --rate 0 --max-connections-per-source 1024 >"$log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f "$log"' EXIT
listening=$(dirname "$0")/../../scripts/testbed_lib/listening.py
for i in $(seq 100); do port=$(python3 "$listening" "$log") && break; sleep 0.05; done
[ -n "$port" ] || { echo "FAIL: the daemon did not start"; cat "$log"; exit 1; }
fail=0
for mode in udp tcp-conn; do
  out=$("$loadgen" "$mode" 127.0.0.1 "$port" --seconds 0.3)
  echo "$out"
  sent=$(sed -n 's/.* sent=\([0-9]*\) .*/\1/p' <<<"$out")
  answered=$(sed -n 's/.* answered=\([0-9]*\) .*/\1/p' <<<"$out")
  lost=$(sed -n 's/.* lost=\([0-9]*\) .*/\1/p' <<<"$out")
  # Every INVITE sent is answered or counted lost; nearly all are answered.
  if ! [ "${answered:-0}" -gt 0 ] || [ $((answered + lost)) -ne "$sent" ] || [ $((lost * 100)) -gt "$sent" ]; then
    echo "FAIL: $mode: $out"; fail=1
  fi
done
exit $fail
