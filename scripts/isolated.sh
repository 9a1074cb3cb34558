#!/usr/bin/env bash
# Runs a command in a private network and mount namespace: its own loopback and its own
# /run/pcscd. The tests' pcscd, the virtual reader's ports and every server a test opens
# then never meet those of another job on the same machine (another checkout's tests, a
# system pcscd, a busy port).
#
#   scripts/isolated.sh COMMAND [ARG...]
#
# Needs root (or CAP_SYS_ADMIN). Where namespaces cannot be made, it says so and runs the
# command on the shared network.
set -euo pipefail

if [ "${VARNO_ISOLATED:-}" = 1 ]; then
  exec "$@"
fi
if unshare --mount --net --fork true 2>/dev/null; then
  exec unshare --mount --net --fork env VARNO_ISOLATED=1 bash -c '
    set -e
    ip link set lo up
    mkdir -p /run/pcscd
    mount -t tmpfs -o mode=0755 tmpfs /run/pcscd
    exec "$@"' isolated "$@"
fi
echo "isolated.sh: no private namespaces here (not root?); running on the shared network" >&2
exec "$@"
