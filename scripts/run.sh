#!/usr/bin/env bash
# Sets up, builds and runs the service in the foreground (by default on 127.0.0.1:9001;
# it says where it listens; Ctrl-C stops it). pcscd is started when it is not running.
# Its folders lie under ./var of the checkout unless VARNO_ROOT is set.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNO_TESTS=OFF -DVARNO_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target QuonelCCID

# The smart-card daemon: there may be no systemd to start it on demand. A zombie (a pcscd
# that has exited but was not yet reaped) is not a running one.
pcscd_running() {
    local p st
    for p in $(pgrep -x pcscd || true); do
        st=$(awk '{print $3}' "/proc/$p/stat" 2>/dev/null) || continue
        [ -n "$st" ] && [ "$st" != Z ] && [ "$st" != X ] && return 0
    done
    return 1
}

if ! pcscd_running; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo -n"
    if $SUDO setsid pcscd --foreground >/dev/null 2>&1 </dev/null & then
        pcscd_pid=$!
        for _ in $(seq 1 100); do
            [ -S /run/pcscd/pcscd.comm ] && break
            sleep 0.1
        done
        if pcscd_running; then
            echo "run.sh: started pcscd (pid $pcscd_pid); it keeps running after the service stops" \
                 "(stop it with: ${SUDO:+sudo }kill $pcscd_pid)"
        else
            echo "run.sh: could not start pcscd${SUDO:+ (it needs root)}; the service runs without readers" >&2
        fi
    fi
fi

export VARNO_ROOT="${VARNO_ROOT:-$(pwd)/var}"
mkdir -p "$VARNO_ROOT"
echo "run.sh: starting QuonelCCID (folders under $VARNO_ROOT; it says below where it listens); Ctrl-C stops it"
exec build/release/QuonelCCID "$@"
