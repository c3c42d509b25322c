#!/usr/bin/env bash
# Installs the Debian packages the suite builds, tests and benchmarks with.
# Idempotent: installs only what is missing, runs apt-get update at most once.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-serialport-dev libqt6serialport6 qt6-qpa-plugins
  libgtest-dev libgmock-dev
  clang libfuzzer-14-dev libclang-rt-14-dev
  iproute2 util-linux socat
  mbpoll libmodbus-dev python3-pymodbus ser2net
  python3-serial-asyncio
  fonts-dejavu-core fonts-noto-cjk
  help2man file
  lintian desktop-file-utils dpkg-dev systemd
  libmosquitto-dev mosquitto mosquitto-clients openssl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
