#!/usr/bin/env bash
# Sets up, builds and runs every test: the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer (with pcscd, the virtual reader and cards running), the thread
# tests under ThreadSanitizer, and the fuzz targets under libFuzzer for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Packages first (this needs the network); then everything else runs again inside a private
# network and mount namespace, so that nothing else on the machine meets the tests' pcscd,
# virtual reader or ports.
if [ "${VARNO_ISOLATED:-}" != 1 ]; then
  scripts/setup.sh
  exec scripts/isolated.sh "$0" "$@"
fi

jobs=$(nproc)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

cmake -S . -B build/asan -G Ninja -DVARNO_SANITIZE=address,undefined -DVARNO_BENCH=ON >/dev/null
cmake --build build/asan -j "$jobs"

# pcscd with the virtual reader and cards, stopped again on exit (only what we started).
if [ -x scripts/pcsc-fixture.sh ]; then
  export VARNO_PCSC_FIXTURE_DIR="$root/build/pcsc-fixture"
  trap 'scripts/pcsc-fixture.sh stop' EXIT
  scripts/pcsc-fixture.sh start
  trap 'scripts/pcsc-fixture.sh stop' EXIT
  export VARNO_E2E=1
fi

ctest --test-dir build/asan -j "$jobs" --output-on-failure --no-tests=error

cmake -S . -B build/tsan -G Ninja -DVARNO_SANITIZE=thread -DVARNO_BENCH=OFF >/dev/null
# only the thread tests (and what they link) are built here
mt_targets=$(find tests -name '*_mt_test.cpp' -printf '%f\n' | sed 's/\.cpp$//')
cmake --build build/tsan -j "$jobs" --target $mt_targets
ctest --test-dir build/tsan -L thread -j "$jobs" --output-on-failure

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DVARNO_FUZZ=ON -DVARNO_SANITIZE=address,undefined \
  -DVARNO_BENCH=OFF >/dev/null
fuzz_targets=$(find tests/fuzz -name '*_fuzz.cpp' -printf '%f\n' | sed 's/\.cpp$//')
cmake --build build/fuzz -j "$jobs" --target $fuzz_targets
ctest --test-dir build/fuzz -L fuzz -j "$jobs" --output-on-failure
