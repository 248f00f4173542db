#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks it the way an
# administrator meets it:
#   - lintian finds no error or warning;
#   - its contents and control fields are the expected ones;
#   - then, in a throwaway root (overlays over /usr, /etc and /var in a
#     mount namespace of its own, with network, process and cgroup
#     namespaces of its own, so the host's files, traffic and processes are
#     never touched): it installs, an upgrade keeps edited configuration and
#     a unit the administrator disabled, the units verify and their exposure stays
#     low, both observers start as the units' ExecStart starts them (their
#     capability bounding sets, no environment) and tell their readiness,
#     the installed console polls them with no environment set, as root and
#     as another user, and removal leaves no netfilter rule, runtime file or
#     running observer while keeping the configuration, which purge removes.
#
# usage: package_test.sh BUILD_DIR       (as root)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: package_test.sh BUILD_DIR}" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "package_test.sh: needs root (namespaces, dpkg, netfilter)" >&2
  exit 2
fi

cmake --build "$build" --target package_contents >/dev/null
rm -f "$build"/packages/lodestar_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/packages/lodestar_*.deb)
echo "package: $deb ($(stat -c %s "$deb") bytes)"

fail() {
  echo "package test failed: $*" >&2
  exit 1
}

echo "-- manual pages"
# Written by hand: groff must have nothing to say of them at the usual width.
for page in "$here/../../packaging/man/lodestar-console.1" "$here/../../packaging/man/lodestar-observers.8"; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man --warnings on $(basename "$page"): $warnings"
done

echo "-- lintian"
lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2> >(grep -v 'root privileges' >&2) ||
  fail "lintian reported errors or warnings"

echo "-- contents"
diff -u "$here/expected-contents.txt" \
  <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "/", $6); print $1, $6 }' | sort -k2) ||
  fail "the package's files differ from tests/package/expected-contents.txt"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for needed in iptables init-system-helpers passwd libsystemd0 libbpf1 libnetfilter-queue1 libssl3 libplist3; do
  [[ ", $depends" == *", $needed"* ]] || fail "Depends lacks $needed"
done
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = "/etc/lodestar/anchors/lodestar.pem" ] ||
  fail "the trust anchors are not the package's conffile"

echo "-- in a throwaway root"
cgroup_root=$(findmnt -n -t cgroup2 -o TARGET | head -n 1)
[ -n "$cgroup_root" ] || fail "no cgroup v2 hierarchy is mounted"
cgroup=$cgroup_root/lodestar-package-test-$$
scratch=$(mktemp -d /tmp/lodestar-package-test.XXXXXX)
mkdir "$cgroup"
cleanup() {
  # Every process of the test is in its cgroup, which must be empty to go.
  if [ -d "$cgroup" ]; then
    while read -r pid; do kill -KILL "$pid" 2>/dev/null || true; done <"$cgroup/cgroup.procs"
    for _ in $(seq 1 50); do rmdir "$cgroup" 2>/dev/null && break; sleep 0.1; done
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
status=0
# The observers' kernel programs attach to the root of the cgroup v2 mount
# they find: inside, that is this test's cgroup.
sh -c 'echo $$ >"$1/cgroup.procs" && exec unshare --mount --net --pid --fork --cgroup --propagation private \
  bash "$2/in_throwaway_root.sh" "$3" "$4" "$2" "$5"' sh "$cgroup" "$here" "$deb" "$scratch" \
  "$build/bin/lodestar-console" || status=$?
[ "$status" -eq 0 ] || fail "in the throwaway root (status $status)"
echo "== package checks passed"
