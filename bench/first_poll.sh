#!/bin/bash
# Time from an observer's exec to the first poll it answers, in ms, from a
# build tree: bench/first_poll.sh build/release [runs]. Runs the endpoint
# observer (it watches this machine's execs and startup files; it changes
# nothing) with a runtime folder of its own.
set -euo pipefail
build="${1:?usage: first_poll.sh BUILD_DIR [RUNS]}"
runs="${2:-5}"
daemon="$build/bundles/com.lanternworks.lodestar.endpoint.systemextension/Contents/MacOS/com.lanternworks.lodestar.endpoint"
console="$build/bin/lodestar-console"
for ((i = 0; i < runs; i++)); do
    run=$(mktemp -d)
    export LODESTAR_RUNTIME_DIR="$run" LODESTAR_TRUST_ANCHORS="$build/identity/anchors.pem"
    start=$(date +%s%N)
    "$daemon" >/dev/null 2>&1 &
    pid=$!
    until "$console" endpoint --json >/dev/null 2>&1; do sleep 0.005; done
    end=$(date +%s%N)
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null || true
    rm -rf "$run"
    echo "$(((end - start) / 1000000)) ms"
done
