#!/usr/bin/env bash
# Builds the benchmarks in Release and prints their figures: the cryptography beside
# OpenSSL, and a Transmit round trip through the service beside pcsc-lite directly (this
# one needs pcscd with the virtual reader; slot 1 must be free).
set -euo pipefail
cd "$(dirname "$0")/.."

# packages first (network), then the rest in private namespaces, like the tests
if [ -z "${VARNO_ISOLATED:-}" ]; then
  scripts/setup.sh
  exec scripts/isolated.sh "$0" "$@"
fi
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNO_TESTS=OFF -DVARNO_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)" --target crypto_bench service_bench

build/bench/bench/crypto_bench
trap 'scripts/pcsc-fixture.sh stop' EXIT
scripts/pcsc-fixture.sh start
build/bench/bench/service_bench "${1:-5000}" "${2:-2}"
