#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, only when missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
  libgtest-dev libgmock-dev
  libcurl4-openssl-dev libfreetype-dev fonts-dejavu-core libpcsclite-dev pcscd libusb-1.0-0-dev libssl-dev openssl libsystemd-dev systemd
  vsmartcard-vpcd vsmartcard-vpicc python3 python3-virtualsmartcard python3-pycryptodome iproute2 procps
  util-linux ca-certificates
  umockdev libumockdev-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
