#!/usr/bin/env bash
# Installs the Debian 12 packages that build the Windows adapters and their installer and run
# them under wine, skipping those present: the mingw-w64 cross compiler, widl (the IDL compiler
# in mingw-w64-tools) for the COM type library, libwine-dev for the OLE Automation IDL files the
# type library imports (Debian's mingw-w64 ships headers only) and stdole2.tlb, wine64 to
# register and drive the DLLs, and nsis for the installer. Runs apt-get directly as root and through sudo otherwise.
set -euo pipefail

packages=(mingw-w64 mingw-w64-tools libwine-dev wine64 nsis)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  apt_get=(apt-get -o DPkg::Lock::Timeout=600)
else
  apt_get=(sudo apt-get -o DPkg::Lock::Timeout=600)
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${apt_get[@]}" update -q || true
"${apt_get[@]}" install -y -q --no-install-recommends "${missing[@]}"
