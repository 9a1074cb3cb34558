#!/usr/bin/env bash
# Builds the benchmarks in Release and prints their figures: the cryptography beside
# OpenSSL, the service's CPU while sessions wait on an emulated USB token (umockdev), a
# Transmit round trip through the service beside pcsc-lite directly and the CPU of waits
# over a pcsc-lite and a remote reader (these need pcscd with the virtual reader; slot 1
# must be free).
usage="Usage: scripts/bench.sh [TRANSMITS [ROUNDS [WAITING [SECONDS]]]]

Installs what is missing (scripts/setup.sh --no-tree), builds the benchmarks in Release
(build/bench) and, inside private namespaces (scripts/isolated.sh), prints their figures:
the cryptography beside OpenSSL, the service's CPU while 1000 sessions wait on one USB
token's reader beside the same sessions idle (the token emulated under umockdev), then a
Transmit round trip through the service beside pcsc-lite directly (TRANSMITS per sample,
default 5000; ROUNDS, default 2), then the CPU of WAITING client sessions (default 500)
waiting on a pcsc-lite reader and a remote service's reader, and on a pcsc-lite reader and
a USB token's reader, beside the same sessions idle (SECONDS per window, default 10), and
1000 clients of a service waiting on a reader of another service (the sessions the other
holds, and how soon every wait ends after the card goes out).

  -h, --help  this text
"
# every argument is checked before anything is installed, built or run
case "${1:-}" in
  -h | --help)
    [ "$#" -eq 1 ] || { printf 'bench.sh: unexpected argument "%s" after %s\n\n%s' "$2" "$1" "$usage" >&2; exit 2; }
    printf '%s' "$usage"; exit 0 ;;
esac
[ "$#" -le 4 ] || { printf 'bench.sh: at most four numbers, TRANSMITS, ROUNDS, WAITING and SECONDS\n\n%s' "$usage" >&2; exit 2; }
for arg in "$@"; do
  case "$arg" in
    "" | *[!0-9]* | 0*)
      printf 'bench.sh: "%s" is not a number of transmits, rounds, waiting sessions or seconds (a whole number from 1, written without a leading 0)\n\n%s' \
        "$arg" "$usage" >&2
      exit 2 ;;
  esac
done
set -euo pipefail
cd "$(dirname "$0")/.."

# packages first (network), then the rest in private namespaces, like the tests
if [ -z "${VARNO_ISOLATED:-}" ]; then
  scripts/setup.sh --no-tree
  exec scripts/isolated.sh "$0" "$@"
fi
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNO_TESTS=OFF -DVARNO_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)" --target crypto_bench service_bench token_wait_umockdev_bench wait_bench \
  mixed_wait_umockdev_bench session_setup_bench remote_wait_bench stop_umockdev_bench

# A benchmark that fails (a session refused on a machine too busy, say) is said, and the
# others still run; the exit code is then 1.
failed=()
bench() {
  local rc=0
  "$@" || rc=$?
  [ "$rc" -eq 0 ] || { failed+=("$*"); echo "bench.sh: $* ended with exit code $rc" >&2; }
}
bench build/bench/bench/crypto_bench
bench scripts/umockdev-test.sh build/bench/bench/token_wait_umockdev_bench
trap 'scripts/pcsc-fixture.sh stop' EXIT
# pcscd takes a client per context: the waits benchmark holds three for each session
export VARNO_PCSCD_ARGS="--max-thread=$((3 * ${3:-500} + 100))"
scripts/pcsc-fixture.sh start
bench build/bench/bench/service_bench "${1:-5000}" "${2:-2}"
bench build/bench/bench/wait_bench "${3:-500}" "${4:-10}"
# session set-up through the service beside pcsc-lite directly: 1000 clients 50 at a time,
# then 1000 at once; again beside one spinning process per core
bench build/bench/bench/session_setup_bench 1000 50
bench scripts/umockdev-test.sh build/bench/bench/mixed_wait_umockdev_bench "${3:-500}" "${4:-10}"
# the stop (SIGTERM to exit) with 200 client sessions idle, then waiting in a mix
bench scripts/umockdev-test.sh build/bench/bench/stop_umockdev_bench 200
# 1000 clients of a service B waiting on a reader of a service A, pcscd with the README's
# settings
scripts/pcsc-fixture.sh stop
VARNO_PCSCD_ARGS="--max-thread=1224 --max-card-handle-per-reader=1224" scripts/pcsc-fixture.sh start
bench build/bench/bench/remote_wait_bench 1000
[ "${#failed[@]}" -eq 0 ] || exit 1
