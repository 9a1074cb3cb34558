#!/usr/bin/env bash
# Builds the benchmarks in Release and prints their figures: the cryptography beside
# OpenSSL, and a Transmit round trip through the service beside pcsc-lite directly (this
# one needs pcscd with the virtual reader; slot 1 must be free).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNO_TESTS=OFF -DVARNO_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)" --target crypto_bench service_bench

build/bench/bench/crypto_bench
scripts/pcsc-fixture.sh start
trap 'scripts/pcsc-fixture.sh stop' EXIT
build/bench/bench/service_bench "${1:-5000}" "${2:-2}"
