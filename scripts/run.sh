#!/usr/bin/env bash
# Installs what is missing, builds, creates the development signing identity
# if absent, signs, starts the endpoint observer and follows its events in
# the console. Ctrl-C stops both. Extra arguments go to the console
# (for example --json or --diagnostics).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/packages.sh
source "$root/scripts/packages.sh"
lodestar_install_packages

build=$root/build/release
# Build output goes to standard error, so --json output stays clean.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target signed_endpoint_observer signed_console >&2

export LODESTAR_RUNTIME_DIR=${LODESTAR_RUNTIME_DIR:-$build/run}
export LODESTAR_TRUST_ANCHORS=${LODESTAR_TRUST_ANCHORS:-$build/identity/anchors.pem}
daemon=$build/bundles/com.lanternworks.lodestar.endpoint.systemextension/Contents/MacOS/com.lanternworks.lodestar.endpoint
console=$build/bin/lodestar-console

if [ "$(id -u)" -ne 0 ]; then
  echo "note: not running as root; the observer will start but report that it needs root to observe." >&2
fi

"$daemon" &
daemon_pid=$!
stop_daemon() {
  if kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
  fi
  wait "$daemon_pid" 2>/dev/null || true
}
trap stop_daemon EXIT
trap 'exit 130' INT TERM

# Ready means this daemon answers a poll: a socket left by a crashed run, or
# another instance, does not count.
ready=false
for _ in $(seq 1 100); do
  if ! kill -0 "$daemon_pid" 2>/dev/null; then
    echo "the endpoint observer exited during start-up" >&2
    exit 1
  fi
  if "$console" endpoint --json >/dev/null 2>&1; then
    ready=true
    break
  fi
  sleep 0.1
done
if ! $ready || ! kill -0 "$daemon_pid" 2>/dev/null; then
  echo "the endpoint observer did not start (see its messages above)" >&2
  exit 1
fi

echo "endpoint observer running (pid $daemon_pid); following its events. Ctrl-C stops." >&2
"$console" endpoint --follow "$@" || true
