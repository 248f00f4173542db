#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 14, AddressSanitizer + UndefinedBehavior
# Sanitizer) and runs them.
#
#   scripts/fuzz.sh [SECONDS]   runs every target for SECONDS (default 60) from
#                               its seed corpus, keeping what it finds in
#                               build/fuzz/corpus/<target>, and reports
#                               executions and coverage
#   scripts/fuzz.sh --smoke     runs every target over its seed corpus plus a
#                               fixed number of new inputs; fails on any crash,
#                               leak, hang or sanitizer report (CI runs this)
#
# A finding leaves its input as build/fuzz/crash-* (or leak-*, timeout-*);
# fix it and add the input to tests/fuzz/corpus/<target>/ as a regression case.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/packages.sh
source "$root/scripts/packages.sh"
lodestar_packages+=(clang-14 libclang-rt-14-dev)
lodestar_install_packages

mode=run
seconds=60
case "${1:-}" in
  --smoke) mode=smoke ;;
  --help | -h)
    sed -n '2,16p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  '') ;;
  *)
    [[ $1 =~ ^[0-9]+$ ]] || { echo "usage: scripts/fuzz.sh [SECONDS | --smoke]" >&2; exit 2; }
    seconds=$1
    ;;
esac

targets=(ipc_frame_fuzzer json_fuzzer signature_fuzzer path_fuzzer message_translation_fuzzer network_input_fuzzer
  dns_answer_fuzzer)
build=$root/build/fuzz
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DLODESTAR_FUZZ=ON -DLODESTAR_TESTS=OFF -DLODESTAR_BENCHMARKS=OFF -DLODESTAR_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}" lodestar-sign

# Signature seeds that need a key are made here, with a throwaway identity in
# the build tree, never kept in git.
seeds=$build/seeds
if [ ! -f "$seeds/signature_fuzzer/team_file" ]; then
  mkdir -p "$seeds/signature_fuzzer"
  [ -f "$build/identity/team.key" ] || bash "$root/scripts/make-dev-identity.sh" "$build/identity" >/dev/null
  printf 'tiny executable content' >"$seeds/tiny"
  "$build/tools/lodestar-sign" sign --identifier com.example.tiny --key "$build/identity/team.key" \
    --cert "$build/identity/team.pem" --chain "$build/identity/developer-ca.pem" "$seeds/tiny" >/dev/null
  { printf '\001'; cat "$seeds/tiny"; } >"$seeds/signature_fuzzer/team_file"
fi

dictionary() {
  case $1 in
    json_fuzzer | ipc_frame_fuzzer) echo "-dict=$root/tests/fuzz/json.dict" ;;
    signature_fuzzer) echo "-dict=$root/tests/fuzz/signature.dict" ;;
  esac
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cd "$build"
status=0
for target in "${targets[@]}"; do
  corpus=$root/tests/fuzz/corpus/$target
  extra=()
  [ -d "$seeds/$target" ] && extra+=("$seeds/$target")
  # shellcheck disable=SC2046
  if [ "$mode" = smoke ]; then
    # Every kept input, then a fixed number of new ones from a fixed seed;
    # what they find goes to a scratch folder, never into the sources.
    scratch=$build/smoke/$target
    rm -rf "$scratch"
    mkdir -p "$scratch"
    if ! "./tests/fuzz/$target" $(dictionary "$target") -seed=1 -runs=2000 -timeout=10 -rss_limit_mb=2048 \
      "$scratch" "$corpus" "${extra[@]}" >"$target.log" 2>&1; then
      echo "FAIL $target (see $build/$target.log)"
      tail -40 "$target.log"
      status=1
    else
      echo "ok   $target: $(grep -Eo 'Done [0-9]+ runs' "$target.log" | tail -1)"
    fi
  else
    work=$build/corpus/$target
    mkdir -p "$work"
    if ! "./tests/fuzz/$target" $(dictionary "$target") -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 "$work" "$corpus" "${extra[@]}" >"$target.log" 2>&1; then
      echo "FAIL $target (see $build/$target.log)"
      tail -40 "$target.log"
      status=1
    else
      executions=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$target.log" | grep -Eo '[0-9]+$' || true)
      coverage=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$target.log" | tail -1)
      echo "ok   $target: ${executions:-?} executions, $coverage, corpus $(find "$work" -type f | wc -l) inputs"
    fi
  fi
done
exit $status
