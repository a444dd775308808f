#!/usr/bin/env bash
# Runs inside a container booted by deb_install_test.sh --systemd, as a
# service of its own under systemd as PID 1, with the packages installed.
# Writes what it checks to /results/log and "DONE <status>" at the end,
# then powers the container off.
set -u
r=/results
fail=0
say() { echo "$*" >>"$r/log"; }
check() {  # what, command...
  local what=$1; shift
  if "$@" >>"$r/log" 2>&1; then say "ok: $what"; else say "FAIL: $what"; fail=1; fi
}
# Waits up to $1 seconds for a command to succeed.
wait_for() {
  local seconds=$1 i; shift
  for i in $(seq $((seconds * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  "$@"
}
unit=kelvaro-daemon
prop() { systemctl show -p "$1" --value "$unit"; }
journal() { journalctl -u "$unit" -o cat --no-pager "$@"; }
scrape() {
  local out
  exec 3<>/dev/tcp/127.0.0.1/9560 || return 1
  printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3
  out=$(cat <&3)
  exec 3<&-
  echo "$out"
}
touch "$r/started"

# /etc is empty in the container: the package's /usr is the host's.
mkdir -p /etc/default /etc/kelvaro-daemon "/etc/systemd/system/$unit.service.d"
cp "$r/fullchain.pem" "$r/tls.key" /etc/kelvaro-daemon/
chmod 644 /etc/kelvaro-daemon/*
cat >/etc/default/kelvaro-daemon <<'CONF'
DAEMON_ARGS="--port 5070 --metrics :9560 --log-sources none --threads 2"
TLS_ARGS="--tls-port 5071 --tls-cert /etc/kelvaro-daemon/fullchain.pem --tls-key /etc/kelvaro-daemon/tls.key"
CONF
# The unit's watchdog interval is 30 s; a short one keeps the test short.
printf '[Service]\nWatchdogSec=3s\n' >"/etc/systemd/system/$unit.service.d/test.conf"
systemctl daemon-reload

check "the unit is Type=notify with a watchdog" sh -c '[ "$(systemctl show -p Type --value '$unit')" = notify ]'

# Readiness comes after binding: with the port taken the start fails and the
# unit is never active; once free, a start returns with every port bound.
python3 -c 'import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 5070)); s.listen(); time.sleep(600)' &
holder=$!
check "the port is taken" wait_for 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/5070'
check "start fails while the port is taken" sh -c "! systemctl start $unit"
check "and the unit was never active" sh -c "! systemctl is-active $unit"
kill "$holder"; wait "$holder" 2>/dev/null
systemctl reset-failed "$unit" 2>/dev/null
systemctl stop "$unit" 2>/dev/null
check "start succeeds once the port is free" systemctl start "$unit"
check "every port is bound when start returns" bash -c \
  'exec 3<>/dev/tcp/127.0.0.1/5070 && exec 4<>/dev/tcp/127.0.0.1/5071 && exec 5<>/dev/tcp/127.0.0.1/9560'
check "the start-up line is in the journal" sh -c "journalctl -u $unit -o cat | grep 'kelvaro-daemon .* started: .*log-sources=none'"

# A probe from a known port: its address and port appear nowhere in the journal.
check "probe through the installed daemon is clean (11)" sh -c '/usr/bin/kelvaro -n -si 127.0.0.1 -sp 5070 -lp 40777 >/dev/null; [ $? -eq 11 ]'
check "the probe was logged" wait_for 20 sh -c "journalctl -u $unit -o cat | grep -q 'udp mirrored'"
check "no client address or port in the journal" sh -c "! journalctl -u $unit -o cat | grep -E '127\.0\.0\.1|40777'"
check "journald took the priorities, no own timestamps" sh -c \
  "! journalctl -u $unit -o cat | grep -E '^<[0-9]>|^[0-9]{4}-[0-9]{2}-[0-9]{2}T'"

# A failed reload is a warning; the metrics say so.
printf 'not a certificate\n' >/etc/kelvaro-daemon/fullchain.pem
check "reload" systemctl reload "$unit"
check "a failed reload shows under -p warning" \
  wait_for 20 sh -c "journalctl -u $unit -o cat -p warning | grep -q 'not reloaded'"
check "only warnings there" sh -c "! journalctl -u $unit -o cat -p warning | grep -E 'started|listening|mirrored'"
check "kelvaro_reload_success 0 in the metrics" wait_for 10 bash -c "$(declare -f scrape); scrape | grep -q '^kelvaro_reload_success 0'"
check "exporter families in the metrics" bash -c "$(declare -f scrape); m=\$(scrape); for f in kelvaro_build_info process_start_time_seconds process_resident_memory_bytes process_open_fds process_cpu_seconds_total kelvaro_tls_certificate_not_after_timestamp_seconds kelvaro_reload_timestamp_seconds; do grep -q \"^# TYPE \$f \" <<<\"\$m\" || { echo missing \$f; exit 1; }; done"

cp "$r/fullchain.pem" /etc/kelvaro-daemon/  # the restart below must find a good one

# A stopped daemon pings no more: the watchdog has it restarted.
pid=$(prop MainPID)
restarts=$(prop NRestarts)
kill -STOP "$pid"
check "the watchdog restarts a stopped daemon" wait_for 120 sh -c \
  "[ \"\$(systemctl show -p NRestarts --value $unit)\" -gt $restarts ] && [ \"\$(systemctl show -p MainPID --value $unit)\" != $pid ] && systemctl is-active $unit"
check "with a watchdog timeout in the journal" sh -c "journalctl -u $unit --no-pager | grep -i watchdog"

systemctl stop "$unit"
say "DONE $fail"
systemctl poweroff
