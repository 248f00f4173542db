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
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target signed_endpoint_observer signed_network_observer signed_console

export LODESTAR_RUNTIME_DIR=${LODESTAR_RUNTIME_DIR:-$build/run}
export LODESTAR_TRUST_ANCHORS=${LODESTAR_TRUST_ANCHORS:-$build/identity/anchors.pem}
daemon=$build/bundles/com.lanternworks.lodestar.endpoint.systemextension/Contents/MacOS/com.lanternworks.lodestar.endpoint
network_daemon=$build/bundles/com.lanternworks.lodestar.network.systemextension/Contents/MacOS/com.lanternworks.lodestar.network
console=$build/bin/lodestar-console
socket=$LODESTAR_RUNTIME_DIR/com.lanternworks.lodestar.endpoint.observer

if [ "$(id -u)" -ne 0 ]; then
  echo "note: not running as root; the observer will start but report that it needs root to observe." >&2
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

for _ in $(seq 1 100); do
  [ -S "$socket" ] && break
  if ! kill -0 "$daemon_pid" 2>/dev/null; then
    echo "the endpoint observer exited during start-up" >&2
    exit 1
  fi
  sleep 0.1
done

if ! kill -0 "$network_pid" 2>/dev/null; then
  echo "the network observer exited during start-up" >&2
  exit 1
fi
echo "endpoint observer (pid $daemon_pid) and network observer (pid $network_pid) running; following both. Ctrl-C stops." >&2
"$console" all --follow "$@" || true
