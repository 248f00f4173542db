#!/usr/bin/env bash
# Installs what the build needs, builds, and runs the whole suite three ways:
# a plain build (then its Debian package, checked and installed in a
# throwaway root), AddressSanitizer + UndefinedBehaviorSanitizer, and
# ThreadSanitizer; then the fuzzers' smoke run. Exits non-zero on any failure.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/packages.sh
source "$root/scripts/packages.sh"
lodestar_install_packages

jobs=$(nproc 2>/dev/null || echo 2)
build() {
  local dir=$1
  shift
  cmake -S "$root" -B "$root/build/$dir" -G Ninja -DLODESTAR_WERROR=ON "$@" >/dev/null
  cmake --build "$root/build/$dir" -j "$jobs"
}

echo "== release build"
build release -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd "$root/build/release" && ctest --output-on-failure -j "$jobs")

echo "== the Debian package, installed and removed in a throwaway root"
bash "$root/tests/package/package_test.sh" "$root/build/release"

echo "== address + undefined behaviour sanitizers"
build asan -DCMAKE_BUILD_TYPE=Debug -DLODESTAR_SANITIZE=address,undefined -DLODESTAR_BENCHMARKS=OFF
(cd "$root/build/asan" &&
  ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --output-on-failure -j "$jobs")

echo "== thread sanitizer"
build tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLODESTAR_SANITIZE=thread -DLODESTAR_BENCHMARKS=OFF
(cd "$root/build/tsan" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure)

echo "== fuzz smoke (every kept input, then a fixed number of new ones)"
bash "$root/scripts/fuzz.sh" --smoke

echo "== all test runs passed"
