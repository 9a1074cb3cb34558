#!/usr/bin/env bash
# Runs a command in private network, mount and process namespaces: its own loopback, its
# own /run/pcscd and its own process list. The tests' pcscd, the virtual reader's ports and
# every server a test opens then never meet those of another job on the same machine
# (another checkout's tests, a system pcscd, a busy port), and whatever the command leaves
# running ends with it.
#
#   scripts/isolated.sh COMMAND [ARG...]
#
# Needs root (or CAP_SYS_ADMIN). Where namespaces cannot be made, it says so and runs the
# command on the shared network.
usage="Usage: scripts/isolated.sh COMMAND [ARG...]

Runs COMMAND in private network, mount and process namespaces (its own loopback, its own
/run/pcscd, its own process list); whatever it leaves running ends with it. Needs root;
without namespaces it says so and runs COMMAND on the shared network.

  -h, --help  this text
"
case "${1:-}" in
  -h | --help)
    [ "$#" -eq 1 ] || { printf 'isolated.sh: unexpected argument "%s" after %s\n\n%s' "$2" "$1" "$usage" >&2; exit 2; }
    printf '%s' "$usage"; exit 0 ;;
  "") printf 'isolated.sh: no command\n\n%s' "$usage" >&2; exit 2 ;;
esac
set -euo pipefail

if [ -n "${VARNO_ISOLATED:-}" ]; then
  exec "$@"
fi
if unshare --mount --net --pid --fork --mount-proc true 2>/dev/null; then
  exec unshare --mount --net --pid --fork --mount-proc env VARNO_ISOLATED=1 bash -c '
    set -e
    ip link set lo up
    mkdir -p /run/pcscd
    mount -t tmpfs -o mode=0755 tmpfs /run/pcscd
    exec "$@"' isolated "$@"
fi
echo "isolated.sh: no private namespaces here (not root, or / is no mount point); running on the shared network" >&2
VARNO_ISOLATED=shared exec "$@"
