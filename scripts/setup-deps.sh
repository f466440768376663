#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds and tests with, skipping those present.
# Runs apt-get directly as root and through sudo otherwise.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libicu-dev libboost-thread-dev libboost-date-time-dev libboost-program-options-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libpugixml-dev libudev-dev
  libcli11-dev
  libarchive-dev
  python3
  libboost-dev libboost-system-dev nlohmann-json3-dev chromium openssl
  systemd bubblewrap
  firefox-esr webkit2gtk-driver xvfb xauth
)
# The bridge's browser tests run on node and npm; a machine with its own Node.js keeps it.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  apt_get=(apt-get)
else
  apt_get=(sudo apt-get)
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${apt_get[@]}" update -q || true
"${apt_get[@]}" -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
