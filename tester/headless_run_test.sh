#!/usr/bin/env bash
# Runs the headless tester against a local mirror daemon and checks that the
# dialog ends showing "no ALG" for both transports, as a user would see it.
#   headless_run_test.sh SONDAR_HEADLESS KELVARO_DAEMON
set -euo pipefail
headless=$1
daemon=$2
work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$daemon" --address 127.0.0.1 --port 0 > "$work/daemon.log" &
pid=$!
port=""
for _ in $(seq 100); do
  port=$(python3 "$(dirname "$0")/../scripts/testbed_lib/listening.py" "$work/daemon.log") && break
  sleep 0.1
done
[ -n "$port" ] || { echo "daemon did not start"; cat "$work/daemon.log"; exit 1; }

# A free local UDP port for the probe (5060 may be in use by a parallel test).
local_port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# The download goes to a loopback port where nothing listens: it fails
# silently, which is part of what this checks.
"$headless" --detector "127.0.0.1 -sp $port -lp $local_port" \
  --speed-test-url "http://127.0.0.1:1/X-Lite_Win32_1104o_56125_100106.rar" | tee "$work/out.txt"

expect() {
  grep -qxF -- "$1" "$work/out.txt" || { echo "missing line: $1"; exit 1; }
}
expect 'Label_udp: text="UDP: ALG není aktivní, blahopřejeme" color=blue visible'
expect 'Label_tcp: text="TCP: ALG není aktivní, blahopřejeme" color=blue visible'
expect 'Image_ok: visible still'
expect 'Image_ko: hidden still'
expect 'Button_web: text="Zobrazit další informace k SIP ALG na webu" hidden enabled'
expect 'Label1: text="Testování dokončeno" color=windowtext visible'
expect 'Button1: text="Testovat znovu" visible enabled'
expect 'Image1: hidden still'
expect 'Image2: visible still'
expect 'ProgressBar1: hidden max=100 position=0'
expect 'probe exit code: 11'
grep -q ' udp 127.0.0.1:' "$work/daemon.log" || { echo "daemon saw no UDP probe"; exit 1; }
grep -q ' tcp 127.0.0.1:' "$work/daemon.log" || { echo "daemon saw no TCP probe"; exit 1; }
echo "headless run: as expected"
