#!/usr/bin/env bash
# Sets up, builds and runs every test: the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer (with pcscd, the virtual reader and cards running), the thread
# tests under ThreadSanitizer, and the fuzz targets under libFuzzer for a bounded time.
usage="Usage: scripts/test.sh [--help]

Installs what is missing (scripts/setup.sh: packages and the container tree of the
live-systemd test; this needs the network), then, inside private namespaces
(scripts/isolated.sh), builds and runs every test: the whole suite under AddressSanitizer
and UndefinedBehaviorSanitizer with pcscd, the virtual reader and a card running (the
live-systemd test boots the container and installs build/release/QuonelCCID in it), the
thread tests under ThreadSanitizer, and the fuzz targets under libFuzzer for a bounded
time. Then it prints the benchmarks' figures (scripts/bench.sh, kept in build/bench.log;
not a pass or a fail). The last line sums every stage; each stage's ctest output is kept in
build/<stage>-ctest.log. Exit code 0 when every test passed.

  -h, --help  this text
"
# every argument is checked before anything is installed, built or run
if [ "$#" -gt 0 ]; then
  case "$1" in
    -h | --help)
      [ "$#" -eq 1 ] || { printf 'test.sh: unexpected argument "%s" after %s\n\n%s' "$2" "$1" "$usage" >&2; exit 2; }
      printf '%s' "$usage"; exit 0 ;;
    *) printf 'test.sh: unknown option "%s"\n\n%s' "$1" "$usage" >&2; exit 2 ;;
  esac
fi
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Packages first (this needs the network); then everything else runs again inside a private
# network and mount namespace, so that nothing else on the machine meets the tests' pcscd,
# virtual reader or ports.
if [ -z "${VARNO_ISOLATED:-}" ]; then
  scripts/setup.sh
  exec scripts/isolated.sh "$0" "$@"
fi

jobs=$(nproc)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# Each stage's ctest output goes to build/<stage>-ctest.log as well; the counts of every
# stage are summed in the last line.
stages=()
failed_any=0
run_stage() {
  local name=$1 log rc=0 total failed skipped
  shift
  log="$root/build/$name-ctest.log"
  ctest "$@" 2>&1 | tee "$log" || rc=$?
  total=$(grep -oE 'tests failed out of [0-9]+' "$log" | tail -n 1 | grep -oE '[0-9]+$' || true)
  failed=$(grep -oE '[0-9]+ tests failed out of' "$log" | tail -n 1 | grep -oE '^[0-9]+' || true)
  skipped=$(grep -cE '\(Skipped\)$' "$log" || true)
  if [ -z "$total" ]; then total=0; failed=1; skipped=0; fi   # ctest itself failed
  [ "$rc" -eq 0 ] || [ "$failed" -gt 0 ] || failed=1
  [ "$failed" -eq 0 ] || failed_any=1
  stages+=("$name $((total - failed - skipped)) $failed $skipped")
}

summary() {
  local p=0 f=0 s=0 name sp sf ss
  echo
  for st in "${stages[@]}"; do
    read -r name sp sf ss <<<"$st"
    echo "$name: $sp passed, $sf failed, $ss skipped"
    p=$((p + sp)); f=$((f + sf)); s=$((s + ss))
  done
  echo "total: $p passed, $f failed, $s skipped"
}

cmake -S . -B build/asan -G Ninja -DVARNO_SANITIZE=address,undefined -DVARNO_BENCH=ON >/dev/null
cmake --build build/asan -j "$jobs"
# the program the live-systemd test installs: built as users build it (scripts/run.sh)
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNO_TESTS=OFF -DVARNO_BENCH=OFF >/dev/null
cmake --build build/release -j "$jobs" --target QuonelCCID

# pcscd with the virtual reader and cards, stopped again on every exit (only what we
# started; the private namespace ends whatever is left).
if [ -x scripts/pcsc-fixture.sh ]; then
  export VARNO_PCSC_FIXTURE_DIR="$root/build/pcsc-fixture"
  trap 'scripts/pcsc-fixture.sh stop' EXIT
  scripts/pcsc-fixture.sh start
  export VARNO_E2E=1
fi

run_stage asan-ubsan --test-dir build/asan -j "$jobs" --output-on-failure --no-tests=error

cmake -S . -B build/tsan -G Ninja -DVARNO_SANITIZE=thread -DVARNO_BENCH=OFF >/dev/null
# only the thread tests (and what they link) are built here
mt_targets=$(find tests -name '*_mt_test.cpp' -printf '%f\n' | sed 's/\.cpp$//')
cmake --build build/tsan -j "$jobs" --target $mt_targets
run_stage tsan --test-dir build/tsan -L thread -j "$jobs" --output-on-failure --no-tests=error

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DVARNO_FUZZ=ON -DVARNO_SANITIZE=address,undefined \
  -DVARNO_BENCH=OFF >/dev/null
fuzz_targets=$(find tests/fuzz -name '*_fuzz.cpp' -printf '%f\n' | sed 's/\.cpp$//')
cmake --build build/fuzz -j "$jobs" --target $fuzz_targets
run_stage fuzz --test-dir build/fuzz -L fuzz -j "$jobs" --output-on-failure --no-tests=error

# The benchmarks' figures (session set-up, Transmit and waits beside pcsc-lite straight, and
# through a chain of two services), printed for the reader: figures, not a pass or a fail.
# They start a pcscd of their own with their own settings.
scripts/pcsc-fixture.sh stop
bench_rc=0
# (bounded: a benchmark that hangs on a broken build must not hold up the test command)
timeout --kill-after=30 1200 scripts/bench.sh 2000 1 1000 5 2>&1 | tee "$root/build/bench.log" || bench_rc=$?
[ "$bench_rc" -eq 0 ] || echo "bench: the benchmarks ended with exit code $bench_rc (their figures so far: build/bench.log)"

summary
exit "$failed_any"
