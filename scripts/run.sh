#!/usr/bin/env bash
# Installs what is missing, builds, creates the development signing identity
# if absent, signs, starts the endpoint and network observers and follows
# both journals in the console, each line marked with its observer. Ctrl-C
# stops all three. Extra arguments go to the console (for example --json).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/packages.sh
source "$root/scripts/packages.sh"
lodestar_install_packages

build=$root/build/release
# Build output goes to standard error, so --json output stays clean.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" \
  --target signed_endpoint_observer signed_network_observer signed_console >&2

export LODESTAR_RUNTIME_DIR=${LODESTAR_RUNTIME_DIR:-$build/run}
export LODESTAR_TRUST_ANCHORS=${LODESTAR_TRUST_ANCHORS:-$build/identity/anchors.pem}
daemon=$build/bundles/com.lanternworks.lodestar.endpoint.systemextension/Contents/MacOS/com.lanternworks.lodestar.endpoint
network_daemon=$build/bundles/com.lanternworks.lodestar.network.systemextension/Contents/MacOS/com.lanternworks.lodestar.network
console=$build/bin/lodestar-console

if [ "$(id -u)" -ne 0 ]; then
  echo "note: not running as root; the observers will start but report that they need root to observe." >&2
fi

"$daemon" &
daemon_pid=$!
"$network_daemon" &
network_pid=$!
stop_daemon() {
  for pid in "$daemon_pid" "$network_pid"; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
}
trap stop_daemon EXIT
trap 'exit 130' INT TERM

# Ready means this run's daemon answers a poll: a socket left by a crashed
# run, or another instance, does not count.
wait_until_ready() {
  local name=$1 pid=$2 command=$3
  for _ in $(seq 1 100); do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "the $name observer exited during start-up (see its messages above)" >&2
      exit 1
    fi
    if "$console" "$command" --json >/dev/null 2>&1 && kill -0 "$pid" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "the $name observer did not answer within 10 seconds" >&2
  exit 1
}
wait_until_ready endpoint "$daemon_pid" endpoint
wait_until_ready network "$network_pid" network

echo "endpoint observer (pid $daemon_pid) and network observer (pid $network_pid) running; following both. Ctrl-C stops." >&2
"$console" all --follow "$@" || true
