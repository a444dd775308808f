#!/usr/bin/env bash
# Builds the Debian packages of this build with cpack, installs them with
# dpkg, checks what they put on the machine, and removes them again.
# Needs root and dpkg; elsewhere it reports skipped (77). It leaves the
# machine alone when a package of the same name is already installed.
# With --systemd it checks instead the daemon's unit under a real systemd:
# systemd-nspawn boots the machine's own /usr (the packages just installed)
# in a throwaway container with a network of its own, where
# systemd_checks.sh runs as a service; without nspawn, or where it cannot
# boot a container, that is skipped (77) too.
#   usage: deb_install_test.sh BUILD_DIR [--systemd]
set -uo pipefail
SKIP=77
build=$1
mode=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
fail=0
check() {  # what, command...
  local what=$1; shift
  if ! "$@" >/tmp/deb-check.$$ 2>&1; then
    echo "FAIL: $what"; sed 's/^/    /' /tmp/deb-check.$$; fail=1
  fi
  rm -f /tmp/deb-check.$$
}

[ "$(id -u)" -eq 0 ] || { echo "SKIPPED: installing packages needs root"; exit $SKIP; }
if [ "$mode" = --systemd ] && ! command -v systemd-nspawn >/dev/null; then
  echo "SKIPPED: no systemd-nspawn (systemd-container)"; exit $SKIP
fi
command -v dpkg >/dev/null && command -v cpack >/dev/null || { echo "SKIPPED: no dpkg or cpack"; exit $SKIP; }
command -v dpkg-shlibdeps >/dev/null || { echo "FAIL: dpkg-shlibdeps (dpkg-dev) is needed; scripts/setup installs it"; exit 1; }
for p in kelvaro kelvaro-daemon sondar; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    echo "SKIPPED: package $p is already installed on this machine; not touching it"
    exit $SKIP
  fi
done

if [ -e /etc/default/kelvaro-daemon ]; then
  echo "SKIPPED: /etc/default/kelvaro-daemon exists on this machine; not touching it"
  exit $SKIP
fi

work=$(mktemp -d)
installed=()
cleanup() {
  [ ${#installed[@]} -eq 0 ] || dpkg_locked --purge "${installed[@]}" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# dpkg does not wait for its lock; another apt or dpkg run on the machine
# (scripts/setup in a parallel job) holds it for a while.
dpkg_locked() {
  local i out
  for i in $(seq 60); do
    out=$(dpkg "$@" 2>&1) && { echo "$out"; return 0; }
    grep -q 'lock' <<<"$out" || { echo "$out"; return 1; }
    sleep 1
  done
  echo "$out"; return 1
}

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
  echo "FAIL: cpack -G DEB"; cat "$work/cpack.log"; exit 1
fi
mapfile -t debs < <(ls "$work"/*.deb)
names=()
for d in "${debs[@]}"; do names+=("$(dpkg-deb -f "$d" Package)"); done
echo "built: ${names[*]}"
for want in kelvaro kelvaro-daemon; do
  [[ " ${names[*]} " == *" $want "* ]] || { echo "FAIL: no $want package among: ${names[*]}"; exit 1; }
done

out=$(dpkg_locked -i "${debs[@]}") || { echo "FAIL: dpkg -i"; echo "$out"; exit 1; }
installed=("${names[@]}")

if [ "$mode" = --systemd ]; then
  ns=$work/ns
  mkdir -p "$ns"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$ns/tls.key" \
    -out "$ns/fullchain.pem" -days 30 -subj /CN=sip.test.invalid >/dev/null 2>&1 ||
    { echo "FAIL: openssl req"; exit 1; }
  cp "$here/systemd_checks.sh" "$ns/checks.sh"
  printf '[Unit]\nAfter=basic.target\n[Service]\nType=oneshot\nExecStart=/results/checks.sh\n' >"$ns/kelvaro-check.service"
  printf '[Unit]\nRequires=basic.target kelvaro-check.service\nAfter=kelvaro-check.service\nAllowIsolate=yes\n' \
    >"$ns/kelvaro-check.target"
  # Bounded: the checks wait for states, each at most two minutes.
  timeout 600 systemd-nspawn -D / --volatile=yes --register=no --keep-unit --private-network -q -b \
    --bind="$ns:/results" \
    --bind-ro="$ns/kelvaro-check.service:/etc/systemd/system/kelvaro-check.service" \
    --bind-ro="$ns/kelvaro-check.target:/etc/systemd/system/kelvaro-check.target" \
    systemd.firstboot=off systemd.unit=kelvaro-check.target >"$ns/boot.log" 2>&1
  if [ ! -e "$ns/started" ]; then
    echo "SKIPPED: systemd-nspawn cannot boot a container here:"; tail -n 5 "$ns/boot.log"; exit $SKIP
  fi
  cat "$ns/log"
  grep -q '^DONE 0$' "$ns/log" || { echo "FAIL: the unit under systemd"; fail=1; }
  # Purged, not only removed: the conffile in /etc/default would stay behind.
  out=$(dpkg_locked --purge "${names[@]}") || { echo "FAIL: dpkg --purge"; echo "$out"; fail=1; }
  installed=()
  [ $fail -eq 0 ] && echo "OK: the unit under systemd"
  exit $fail
fi

for f in /usr/bin/kelvaro /usr/bin/kelvaro-daemon /usr/lib/systemd/system/kelvaro-daemon.service \
         /usr/share/man/man1/kelvaro.1.gz /usr/share/man/man8/kelvaro-daemon.8.gz; do
  check "$f installed" test -f "$f"
done
for p in "${names[@]}"; do
  # Every file a package lists is there, and nothing of the build tree leaked in.
  check "$p: files listed by dpkg -L exist" sh -c "dpkg -L '$p' | while read -r f; do [ -e \"\$f\" ] || { echo missing \$f; exit 1; }; done"
  check "$p: no test programs or headers" sh -c "! dpkg -L '$p' | grep -E '_tests?\$|\\.h\$|/include/'"
done
check "kelvaro -h" sh -c '/usr/bin/kelvaro -h | grep -q "Usage mode:"'
check "kelvaro-daemon --help" sh -c '/usr/bin/kelvaro-daemon --help | grep -q -- "--port"'
# Debian's documents beside each program, the changelog at the package's version.
for p in kelvaro kelvaro-daemon; do
  for f in copyright changelog.Debian.gz README.md; do check "$p: /usr/share/doc/$p/$f installed" test -f "/usr/share/doc/$p/$f"; done
  check "$p: changelog at the package's version" sh -c \
    "zcat /usr/share/doc/$p/changelog.Debian.gz | head -n 1 | grep -F \"$p (\$(dpkg-query -W -f='\${Version}' $p))\""
done
check "the probe's JSON schema installed" python3 -c 'import json; json.load(open("/usr/share/doc/kelvaro/kelvaro-report.schema.json"))'
check "the README --help names is installed" sh -c \
  'f=$(/usr/bin/kelvaro-daemon --help | grep -o "/usr/share/doc/[^ )]*README[^ )]*"); echo "$f"; test -n "$f" && test -f "$f"'
check "/etc/default/kelvaro-daemon is a conffile" sh -c \
  "dpkg-query -W -f='\${Conffiles}' kelvaro-daemon | grep -q '^ /etc/default/kelvaro-daemon '"
# The installed (stripped) programs work together: a probe on loopback is
# clean, and the daemon's metrics count it.
probe_pair() {
  local log=$work/daemon.log pid port mport i rc metrics
  /usr/bin/kelvaro-daemon --address 127.0.0.1 --port 0 --metrics 127.0.0.1:0 >"$log" 2>&1 &
  pid=$!
  for i in $(seq 100); do grep -q 'metrics on' "$log" && break; sleep 0.05; done
  port=$(python3 "$here/../../scripts/testbed_lib/listening.py" "$log")
  mport=$(sed -n 's|.*metrics on http://127.0.0.1:\([0-9]*\)/metrics.*|\1|p' "$log" | head -n 1)
  /usr/bin/kelvaro -n -si 127.0.0.1 -sp "$port" -lp 0 >"$work/probe.log" 2>&1
  rc=$?
  metrics=$(exec 3<>"/dev/tcp/127.0.0.1/$mport" && printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3 && cat <&3)
  kill "$pid"; wait "$pid"
  [ "$rc" -eq 11 ] || { echo "probe exit $rc against port '$port'"; tail -n 20 "$work/probe.log" "$log"; return 1; }
  grep -q '^kelvaro_probes_served_total{transport="udp"} 1' <<<"$metrics" &&
    grep -q '^kelvaro_probes_served_total{transport="tcp"} 1' <<<"$metrics" ||
    { echo "metrics on port '$mport' do not count the probe:"; echo "$metrics"; return 1; }
}
check "installed kelvaro against installed kelvaro-daemon gives 11, counted in its metrics" probe_pair
if command -v man >/dev/null; then
  check "man finds both pages" sh -c 'man -w kelvaro && man -w 8 kelvaro-daemon'
fi
if command -v systemd-analyze >/dev/null; then
  # Clean only when the unit's ExecStart and its man page exist: both just installed.
  check "systemd-analyze verify" sh -c 'out=$(systemd-analyze verify /usr/lib/systemd/system/kelvaro-daemon.service 2>&1); echo "$out"; [ -z "$out" ]'
  # The sandbox stays tight: systemd rates exposure from 0 (locked down) to 10.
  exposure_ok() {
    local line
    line=$(systemd-analyze security --offline=true /usr/lib/systemd/system/kelvaro-daemon.service 2>&1 | tail -n 1)
    echo "$line"
    awk '{for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+\.[0-9]+$/) { exit !($i <= 2.0) } exit 1}' <<<"$line"
  }
  check "systemd-analyze security rates the unit's exposure at most 2.0" exposure_ok
fi

out=$(dpkg_locked -r "${names[@]}") || { echo "FAIL: dpkg -r"; echo "$out"; fail=1; }
installed=()
for f in /usr/bin/kelvaro /usr/bin/kelvaro-daemon /usr/lib/systemd/system/kelvaro-daemon.service; do
  check "$f removed" test ! -e "$f"
done
check "the operator's /etc/default/kelvaro-daemon survives removal" test -f /etc/default/kelvaro-daemon
out=$(dpkg_locked --purge "${names[@]}") || { echo "FAIL: dpkg --purge"; echo "$out"; fail=1; }
check "/etc/default/kelvaro-daemon purged" test ! -e /etc/default/kelvaro-daemon
[ $fail -eq 0 ] && echo "OK: packages ${names[*]} install, run and remove"
exit $fail
