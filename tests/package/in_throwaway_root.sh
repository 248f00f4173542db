#!/usr/bin/env bash
# The part of package_test.sh that runs in its namespaces; see there.
# usage: in_throwaway_root.sh DEB SCRATCH TEST_DIR BUILD_CONSOLE
set -euo pipefail
deb=$1 scratch=$2 here=$3 build_console=$4

fail() {
  echo "package test failed: $*" >&2
  for log in "$scratch"/*.log; do
    [ -f "$log" ] && { echo "--- $log"; cat "$log"; } >&2
  done
  exit 1
}

# The throwaway root: the host's /usr, /etc and /var under overlays whose
# changes live in a tmpfs, and fresh /run, /proc, /sys and cgroup v2.
mount -t tmpfs tmpfs "$scratch"
# /lib too where it is a folder of its own (a /usr not merged).
for folder in usr etc var lib; do
  [ -L "/$folder" ] && continue
  mkdir "$scratch/$folder.changes" "$scratch/$folder.work"
  mount -t overlay overlay \
    -o "lowerdir=/$folder,upperdir=$scratch/$folder.changes,workdir=$scratch/$folder.work" "/$folder"
done
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/lock
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t cgroup2 cgroup2 /sys/fs/cgroup
ip link set lo up
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

echo "install"
DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >"$scratch/dpkg-install.log" 2>&1 || fail "dpkg -i"
# A fresh /run has no /run/systemd/system: as on a host whose init is not
# systemd, the install says how to start the observers.
grep -q "systemd is not running here, so the observers were not started" "$scratch/dpkg-install.log" ||
  fail "the install did not say how to start the observers without systemd"
for unit in lodestar-endpoint.service lodestar-network.service; do
  [ -L "/etc/systemd/system/multi-user.target.wants/$unit" ] || fail "$unit is not enabled"
done

[ "$(stat -c '%a %U %G' /usr/bin/lodestar-console)" = "2755 root lodestar-console" ] ||
  fail "the console is not setgid to its group: $(stat -c '%a %U %G' /usr/bin/lodestar-console)"

echo "upgrade keeps the administrator's choices"
echo "# kept across upgrades" >>/etc/lodestar/anchors/lodestar.pem
systemctl disable lodestar-endpoint.service >/dev/null 2>&1 || fail "systemctl disable"
DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >"$scratch/dpkg-upgrade.log" 2>&1 || fail "dpkg -i over itself"
grep -q '^# kept across upgrades$' /etc/lodestar/anchors/lodestar.pem || fail "the upgrade replaced edited anchors"
[ ! -e /etc/systemd/system/multi-user.target.wants/lodestar-endpoint.service ] ||
  fail "the upgrade enabled a unit the administrator had disabled"
[ -L /etc/systemd/system/multi-user.target.wants/lodestar-network.service ] || fail "the upgrade disabled a unit"
systemctl enable lodestar-endpoint.service >/dev/null 2>&1 || fail "systemctl enable"

echo "units"
systemd-analyze verify --man=no /lib/systemd/system/lodestar-endpoint.service \
  /lib/systemd/system/lodestar-network.service || fail "systemd-analyze verify"
for unit in lodestar-endpoint.service lodestar-network.service; do
  # A loosened sandbox (overall exposure above 4.5 of 10) fails the test.
  systemd-analyze security --offline=true --threshold=45 --no-pager "$unit" >"$scratch/$unit.security" 2>&1 ||
    fail "$unit: exposure above 4.5: $(tail -n 1 "$scratch/$unit.security")"
  tail -n 1 "$scratch/$unit.security"
done

# The unit's value of KEY.
unit_value() { sed -n "s/^$2=//p" "/lib/systemd/system/$1" | tail -n 1; }

# Starts a unit's ExecStart as systemd would, within its capability
# bounding set, with no new privileges and no environment but PATH and
# NOTIFY_SOCKET; waits for READY=1.
start_like_the_unit() {
  local unit=$1 name=$2 executable capabilities bounding=-all capability
  executable=$(unit_value "$unit" ExecStart)
  capabilities=$(unit_value "$unit" CapabilityBoundingSet)
  for capability in $capabilities; do
    capability=${capability#CAP_}
    bounding+=",+${capability,,}"
  done
  perl "$here/notify_listener.pl" "/run/$name.notify" 120 >"$scratch/$name-notify.log" &
  local listener=$!
  for _ in $(seq 1 600); do [ -S "/run/$name.notify" ] && break; sleep 0.1; done
  setpriv --bounding-set="$bounding" --no-new-privs \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin NOTIFY_SOCKET="/run/$name.notify" "$executable" \
    >"$scratch/$name.log" 2>&1 &
  pids+=($!)
  wait "$listener" || fail "$unit never said READY=1"
  grep -q '^READY=1' "$scratch/$name-notify.log" || fail "$unit: $(cat "$scratch/$name-notify.log")"
}
pids=()
echo "start as the units do"
start_like_the_unit lodestar-endpoint.service endpoint
start_like_the_unit lodestar-network.service network

echo "poll with the installed console, no environment"
console() { env -i PATH=/usr/bin:/bin lodestar-console "$@"; }
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin lodestar-console "$@"; }
# The first page, once the observer says it observes (it may still be
# starting its sources when it first answers); a minute at most, so that a
# busy machine only makes it slower.
observing_page() {
  local page=
  for _ in $(seq 1 600); do
    page=$("$@" --json 2>&1 | head -n 1) || true
    [[ $page == *'"state":"observing"'* ]] && break
    sleep 0.1
  done
  echo "$page"
}
page=$(observing_page console endpoint)
[[ $page == *'"state":"observing"'* ]] || fail "endpoint, polled by root: $page"
page=$(observing_page as_nobody endpoint)
[[ $page == *'"state":"observing"'* ]] || fail "endpoint, polled by another user: $page"
network=$(observing_page console network)
for expected in '"state":"observing"' '"dataReady":true' '"packetReady":true'; do
  [[ $network == *$expected* ]] || fail "network observer: $expected not in $network"
done
page=$(observing_page as_nobody network)
[[ $page == *'"state":"observing"'* ]] || fail "network, polled by another user: $page"
echo "the installed daemons admit the installed console alone"
# A copy of it (as another user would make one), and the build tree's
# console, signed by the same team: both refused, and told so.
# (The build's console is copied where another user may run it: its
# signature travels with its bytes.)
cp /usr/bin/lodestar-console "$scratch/console-copy"
cp "$build_console" "$scratch/build-console"
chmod 0755 "$scratch/console-copy" "$scratch/build-console"
for refused in "$scratch/console-copy" "$scratch/build-console"; do
  status=0
  said=$(setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin "$refused" endpoint 2>&1) ||
    status=$?
  [ "$status" -eq 4 ] || fail "$refused, run by another user, was not refused (status $status): $said"
  [[ $said == *"refused this program as a client"* ]] || fail "$refused was not told it was refused: $said"
done
status=0
said=$(env -i PATH=/usr/bin:/bin "$build_console" endpoint 2>&1) || status=$?
[ "$status" -eq 4 ] || fail "the build tree's console, run by root, was not refused (status $status): $said"
listed=$(iptables -w -t mangle -S) || fail "iptables cannot list the mangle table"
[[ $listed == *LODESTAR-FLOW-OUT* ]] || fail "no flow rules in place"

echo "console extras"
choices=$(bash -c 'source /usr/share/bash-completion/completions/lodestar-console
  COMP_WORDS=(lodestar-console policy block x --direction ""); COMP_CWORD=5; _lodestar_console; echo "${COMPREPLY[*]}"')
[ "$choices" = "outgoing incoming both" ] || fail "bash completion of --direction gave: $choices"
if command -v zsh >/dev/null; then zsh -n /usr/share/zsh/vendor-completions/_lodestar-console || fail "zsh completion"; fi
zcat /usr/share/man/man1/lodestar-console.1.gz | grep -q '^\.SH' || fail "the manual page has no sections"

echo "remove"
DEBIAN_FRONTEND=noninteractive dpkg -r lodestar >"$scratch/dpkg-remove.log" 2>&1 || fail "dpkg -r"
for pid in "${pids[@]}"; do
  observer_status=0
  wait "$pid" || observer_status=$?
  [ "$observer_status" -eq 0 ] || fail "an observer stopped with status $observer_status"
done
for tool in iptables ip6tables; do
  for table in mangle filter security; do
    listed=$("$tool" -w -t "$table" -S) || fail "$tool cannot list the $table table"
    [[ $listed != *LODESTAR* ]] || fail "$tool $table still holds our rules: $listed"
  done
done
[ ! -e /run/lodestar ] || fail "/run/lodestar is left: $(find /run/lodestar)"
[ ! -e /usr/lib/lodestar ] || fail "/usr/lib/lodestar is left"
[ -f /etc/lodestar/anchors/lodestar.pem ] || fail "removal took the configuration"

echo "purge"
DEBIAN_FRONTEND=noninteractive dpkg -P lodestar >"$scratch/dpkg-purge.log" 2>&1 || fail "dpkg -P"
[ ! -e /etc/lodestar ] || fail "/etc/lodestar is left after purge"
! dpkg-statoverride --list /usr/bin/lodestar-console >/dev/null || fail "the console's mode override is left"
! find /etc/systemd -name 'lodestar*' | grep -q . || fail "unit links left: $(find /etc/systemd -name 'lodestar*')"
