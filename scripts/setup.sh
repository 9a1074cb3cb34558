#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing, and names them) and
# the container tree of the live-systemd test.
usage="Usage: scripts/setup.sh [--run | --no-tree | --help]

Installs the Debian packages that are missing (with apt-get; sudo when not root) and says
which.

  (no option)  everything scripts/test.sh needs: the packages that building and running
               the service need, the test toolchain, and the Debian container tree of the
               live-systemd test
  --run        only what building and running the service need (scripts/run.sh)
  --no-tree    the packages of both lists, without the container tree
  -h, --help   this text

The container tree (build/systemd-tree of the checkout, or \$VARNO_CONTAINER_TREE) is made
once with debootstrap from the mirror apt uses, and reused while it is there. Both steps
need the network; the tests themselves run without it.
"
# every argument is checked before anything is installed or made
mode=all
if [ "$#" -gt 0 ]; then
  case "$1" in
    -h | --help | --run | --no-tree)
      [ "$#" -eq 1 ] || { printf 'setup.sh: unexpected argument "%s" after %s\n\n%s' "$2" "$1" "$usage" >&2; exit 2; } ;;
    *) printf 'setup.sh: unknown option "%s"\n\n%s' "$1" "$usage" >&2; exit 2 ;;
  esac
  case "$1" in
    -h | --help) printf '%s' "$usage"; exit 0 ;;
    --run) mode=run ;;
    --no-tree) mode=packages ;;
  esac
fi
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# Building and running the service.
run_packages=(
  cmake ninja-build g++ pkg-config
  libcurl4-openssl-dev ca-certificates libfreetype-dev libpcsclite-dev pcscd libusb-1.0-0-dev libsystemd-dev
  iproute2 procps util-linux
)
# The tests, the benchmarks and the fuzz targets: compilers and sanitizers, GoogleTest, the
# virtual reader and card, USB emulation, the OpenSSL oracle, fonts for the font list, and
# systemd-nspawn with debootstrap for the live-systemd test.
test_packages=(
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev
  fonts-dejavu-core libssl-dev openssl systemd
  vsmartcard-vpcd vsmartcard-vpicc python3 python3-virtualsmartcard python3-pycryptodome
  umockdev libumockdev-dev
  systemd-container debootstrap
)
# The container: a minimal Debian with systemd, pcscd (socket-activated) and the vpcd reader,
# plus what the release program links.
tree_include=systemd,systemd-sysv,dbus,pcscd,libpcsclite1,libusb-1.0-0,libcurl4,libfreetype6,libsystemd0,iproute2,procps,python3,vsmartcard-vpcd

packages=("${run_packages[@]}")
[ "$mode" = run ] || packages+=("${test_packages[@]}")

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

[ "$mode" = all ] || exit 0

# The mirror apt already uses (deb822 sources first, then the one-line format).
mirror() {
  local m
  m=$(grep -h -m1 -E '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' | head -n 1 || true)
  [ -n "$m" ] || m=$(grep -h -m1 -E '^deb ' /etc/apt/sources.list 2>/dev/null | awk '{print $2}' | head -n 1 || true)
  echo "${m:-http://deb.debian.org/debian}"
}

tree=${VARNO_CONTAINER_TREE:-$root/build/systemd-tree}
mkdir -p "$(dirname "$tree")"
exec 8>"$tree.lock"
flock 8   # one maker at a time
if [ ! -x "$tree/usr/lib/systemd/systemd" ] || [ ! -f "$tree/etc/reader.conf.d/vpcd" ]; then
  echo "setup: making the container tree $tree with debootstrap (about 1-3 minutes, once)"
  rm -rf "$tree.new"
  if ! $SUDO debootstrap --variant=minbase --include="$tree_include" bookworm "$tree.new" "$(mirror)" \
       >"$tree.log" 2>&1; then
    # the other tests do not need it: say so and go on; the live-systemd test fails with the reason
    echo "setup: debootstrap could not make the container tree (log: $tree.log); the live-systemd" \
         "test fails until scripts/setup.sh makes it:" >&2
    tail -n 5 "$tree.log" | sed 's/^/setup:   /' >&2
    $SUDO rm -rf "$tree.new"
    exit 0
  fi
  # every Debian has it; without it "localhost" does not resolve inside
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' | $SUDO tee "$tree.new/etc/hosts" >/dev/null
  $SUDO rm -rf "$tree"
  $SUDO mv "$tree.new" "$tree"
  echo "setup: container tree ready"
fi
