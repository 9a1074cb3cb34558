#!/usr/bin/env bash
# Sets up, builds and runs the service in the foreground (by default on 127.0.0.1:9001;
# it says where it listens; Ctrl-C stops it). pcscd is started when it is not running.
# Its folders lie under ./var of the checkout unless VARNO_ROOT is set.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNO_TESTS=OFF -DVARNO_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target QuonelCCID

# The smart-card daemon: there may be no systemd to start it on demand.
if ! pgrep -x pcscd >/dev/null 2>&1; then
    echo "run.sh: starting pcscd"
    if [ "$(id -u)" -eq 0 ]; then
        (pcscd --foreground >/dev/null 2>&1 &)
    else
        (sudo -n pcscd --foreground >/dev/null 2>&1 &) || echo "run.sh: could not start pcscd (needs root)" >&2
    fi
    for _ in $(seq 1 50); do
        [ -S /run/pcscd/pcscd.comm ] && break
        sleep 0.1
    done
fi

export VARNO_ROOT="${VARNO_ROOT:-$(pwd)/var}"
mkdir -p "$VARNO_ROOT"
echo "run.sh: starting QuonelCCID (folders under $VARNO_ROOT; it says below where it listens); Ctrl-C stops it"
exec build/release/QuonelCCID "$@"
