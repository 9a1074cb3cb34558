#!/usr/bin/env bash
# Sets up, builds and runs the service in the foreground; see the usage text below.
usage="Usage: scripts/run.sh [--pcscd-status | --help] [-- SERVICE-ARGUMENTS]

Installs the Debian packages that building and running need and are missing (it names
them; scripts/setup.sh --run), builds a Release program (build/release/QuonelCCID) and runs
it in the foreground, by default on 127.0.0.1 port 9001; it says where it listens, and
Ctrl-C stops it. Its folders lie under ./var of the checkout unless VARNO_ROOT is set.

pcscd: a pcscd that answers, or a socket-activated one (its socket listens, or the unit
pcscd.socket is active), is used as it is; only when there is neither does run.sh start
one (pcscd --foreground in the background; it needs root).

  --pcscd-status  say how the service would reach pcscd, and do nothing else
  -h, --help      this text
"
# every argument is checked before anything is installed, built or started; after "--"
# they are the service's own
if [ "$#" -gt 0 ]; then
  case "$1" in
    -h | --help | --pcscd-status)
      [ "$#" -eq 1 ] || { printf 'run.sh: unexpected argument "%s" after %s\n\n%s' "$2" "$1" "$usage" >&2; exit 2; } ;;
    --) ;;
    *) printf 'run.sh: unknown option "%s"\n\n%s' "$1" "$usage" >&2; exit 2 ;;
  esac
fi
case "${1:-}" in
  -h | --help) printf '%s' "$usage"; exit 0 ;;
esac
set -euo pipefail
cd "$(dirname "$0")/.."

# Where pcsc-lite looks for pcscd.
pcscd_socket=${PCSCLITE_CSOCK_NAME:-/run/pcscd/pcscd.comm}

# How pcscd is reached: "listening" (something listens on its socket: a running pcscd, or
# systemd holding the socket for one it starts on the first client), "socket-unit"
# (pcscd.socket is active), or "none". A pcscd process alone proves nothing: it may serve
# another mount or network namespace, and pcsc-lite reaches it only through the socket.
pcscd_state() {
    if ss -xlnH 2>/dev/null | awk -v p="$pcscd_socket" '$2 == "LISTEN" && $5 == p { found = 1 } END { exit !found }'; then
        echo listening; return
    fi
    if [ "$pcscd_socket" = /run/pcscd/pcscd.comm ] && command -v systemctl >/dev/null 2>&1 &&
        systemctl is-active --quiet pcscd.socket 2>/dev/null; then
        echo socket-unit; return
    fi
    echo none
}

pcscd_say() {
    case "$1" in
        listening) echo "run.sh: pcscd answers at $pcscd_socket (a running pcscd, or socket activation): using it" ;;
        socket-unit) echo "run.sh: pcscd.socket is active (pcscd starts on the first client): using it" ;;
        none) echo "run.sh: no pcscd and no pcscd socket at $pcscd_socket: run.sh starts pcscd" ;;
    esac
}

if [ "${1:-}" = --pcscd-status ]; then
    pcscd_say "$(pcscd_state)"
    exit 0
fi
[ "${1:-}" = -- ] && shift

scripts/setup.sh --run
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNO_TESTS=OFF -DVARNO_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target QuonelCCID

state=$(pcscd_state)
pcscd_say "$state"
if [ "$state" = none ]; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo -n"
    if $SUDO setsid pcscd --foreground >/dev/null 2>&1 </dev/null & then
        pcscd_pid=$!
        for _ in $(seq 1 100); do
            [ "$(pcscd_state)" != none ] && break
            sleep 0.1
        done
        if [ "$(pcscd_state)" != none ]; then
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
