#!/usr/bin/env bash
# Sets up, builds and runs the service in the foreground (Ctrl-C stops it).
# Its folders lie under ./var of the checkout unless VARNO_ROOT is set.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNO_TESTS=OFF -DVARNO_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target QuonelCCID

export VARNO_ROOT="${VARNO_ROOT:-$(pwd)/var}"
mkdir -p "$VARNO_ROOT"
exec build/release/QuonelCCID "$@"
