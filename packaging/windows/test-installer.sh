#!/usr/bin/env bash
# Installs Vantrel GPS Link silently into a wine prefix, checks the files and registry entries
# the installation adds and that qxlinkd runs and starts with the user's logon, runs the Internet
# Explorer and Netscape-API drivers against the installed copy, uninstalls silently and checks
# that the service was stopped and nothing the installation added is left.
#
# Usage: packaging/windows/test-installer.sh INSTALLER.exe DRIVER_DIR [DRIVER_DIR_32]
#   DRIVER_DIR holds ie_adapter_browser_driver_tests.exe and
#   netscape_adapter_plugin_driver_tests.exe; DRIVER_DIR_32, for an installer that carries the
#   32-bit modules too, holds the i686 build's drivers, which are run against the installed
#   32-bit copies and the 32-bit registry view. WINEPREFIX names a prefix made before (the
#   Windows test script makes one); WINEPATH must not point at the build, so that the
#   installed copy finds its libraries only where it was installed. QX_PLUGIN_LOAD_TESTS (and
#   QX_PLUGIN_LOAD_TESTS_32), when set, name the program that loads npqxplugin.dll as a browser
#   does; it is run against the installed copy of its architecture.
set -euo pipefail
installer=$(realpath "$1")
drivers=$(realpath "$2")
drivers32=${3:+$(realpath "$3")}
: "${WINEPREFIX:?WINEPREFIX must name the wine prefix to install into.}"
export WINEDEBUG=${WINEDEBUG:--all}
unset WINEPATH

install_dir='C:\Program Files\Vantrel\GPS Link'
install_dir32="$install_dir\\x86"
clsid='{9E3C1D72-48A5-4B6F-8C0D-1F2A7B5E9C34}'
typelib='HKCR\TypeLib\{5B0E7A31-6C2D-4F8E-9A41-3D7C2E19B6A0}\1.0\0'
plugin_key='HKLM\SOFTWARE\MozillaPlugins\@vantrel/GPSLink,version=1.0.0.1'
keys=(
  'HKLM\SOFTWARE\Vantrel\QXWeb'
  "$plugin_key"
  'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\VantrelGpsLink'
  "HKCR\\CLSID\\$clsid"
  'HKCR\QXPluginForIE.QXBHO'
  "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects\\$clsid"
)
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

# reg is wine's own; run it from a directory that holds no program of that name. With wine32
# installed it is the 32-bit reg, which sees the 32-bit view unless told otherwise: every
# query names its view.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
query() { wine reg query "$@" 2>/dev/null | tr -d '\r'; }
unix_dir=$(wine winepath -u "$install_dir" 2>/dev/null | tr -d '\r')

echo "Installing silently." >&2
wine "$installer" /S || fail "the installer exited with $?"

for file in qxlink.exe qxlinkd.exe dmGantry.dll QXPluginForIE.dll npqxplugin.dll \
  QXPluginForNetscape.dll uninstall.exe; do
  [ -f "$unix_dir/$file" ] || fail "$file is not installed"
done
query 'HKLM\SOFTWARE\Vantrel\QXWeb' /v InstPath /reg:64 | grep -qF "$install_dir" ||
  fail "InstPath does not name the installation"
query "HKCR\\CLSID\\$clsid\\InprocServer32" /ve /reg:64 | grep -qF "$install_dir\\QXPluginForIE.dll" ||
  fail "the helper object is not registered from the installation"
query "$plugin_key" /v Path /reg:64 | grep -qF "$install_dir\\npqxplugin.dll" ||
  fail "the plugin is not registered where Netscape-API browsers look"
query "$plugin_key\\MimeTypes\\application/x-vantrelqx" /reg:64 >/dev/null ||
  fail "the plugin's MIME type is not registered"
if [ -n "$drivers32" ]; then
  for file in dmGantry.dll QXPluginForIE.dll npqxplugin.dll QXPluginForNetscape.dll; do
    [ -f "$unix_dir/x86/$file" ] || fail "the 32-bit $file is not installed"
  done
  query 'HKLM\SOFTWARE\Vantrel\QXWeb' /v InstPath /reg:32 | grep -qF "$install_dir32" ||
    fail "the 32-bit view's InstPath does not name the 32-bit installation"
  query "HKCR\\CLSID\\$clsid\\InprocServer32" /ve /reg:32 |
    grep -qF "$install_dir32\\QXPluginForIE.dll" ||
    fail "the 32-bit helper object is not registered in the 32-bit view"
  query "$plugin_key" /v Path /reg:32 | grep -qF "$install_dir32\\npqxplugin.dll" ||
    fail "the 32-bit plugin is not registered in the 32-bit view"
  query "$typelib\\win32" /ve | grep -qF "$install_dir32\\QXPluginForIE.dll" ||
    fail "the 32-bit type library is not registered"
  query "$typelib\\win64" /ve | grep -qF "$install_dir\\QXPluginForIE.dll" ||
    fail "the 64-bit type library is not registered"
  # The 64-bit view keeps naming the 64-bit copies.
fi

# qxlinkd: started for this user now, and by the user's Run entry at every logon.
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
query "$run_key" /v 'Vantrel GPS Link' | grep -qF "\"$install_dir\\qxlinkd.exe\"" ||
  fail "qxlinkd does not start with the user's logon"
service_status() { curl -s -m 2 -H 'Origin: https://test.example' http://127.0.0.1:48621/status; }
service_process() { pgrep -f 'GPS Link.qxlinkd\.exe' >/dev/null; }
for _ in $(seq 1 40); do
  service_status | grep -q '"service":"qxlinkd"' && break
  sleep 0.25
done
service_process || fail "the installer did not start qxlinkd"
service_status | grep -q '"service":"qxlinkd"' || fail "the installed qxlinkd does not answer GET /status on port 48621"
# A page of another name that resolves to this computer (DNS rebinding) is refused.
rebound=$(curl -s -m 2 -o /dev/null -w '%{http_code}' -H 'Host: rebound.example:48621' http://127.0.0.1:48621/status)
[ "$rebound" = 403 ] || fail "the installed qxlinkd answered a request for another host with $rebound, not 403"
# A second copy, as a second logon entry would start, ends at once and says why.
second=$(timeout 20 wine "$unix_dir/qxlinkd.exe" 2>&1 | tr -d '\r') && fail "a second qxlinkd did not refuse to run"
grep -q "already running" <<<"$second" || fail "a second qxlinkd gave no reason: $second"

echo "Driving the installed copy." >&2
QX_IE_MODULE="$install_dir\\QXPluginForIE.dll" \
  wine "$drivers/ie_adapter_browser_driver_tests.exe" || fail "the Internet Explorer driver"
QX_NPQXPLUGIN="$install_dir\\npqxplugin.dll" QX_DEVICE_LIBRARY_DIR="$install_dir" \
  wine "$drivers/netscape_adapter_plugin_driver_tests.exe" || fail "the Netscape-API driver"
if [ -n "$drivers32" ]; then
  QX_IE_MODULE="$install_dir32\\QXPluginForIE.dll" \
    wine "$drivers32/ie_adapter_browser_driver_tests.exe" || fail "the 32-bit Internet Explorer driver"
  QX_NPQXPLUGIN="$install_dir32\\npqxplugin.dll" QX_DEVICE_LIBRARY_DIR="$install_dir32" \
    wine "$drivers32/netscape_adapter_plugin_driver_tests.exe" || fail "the 32-bit Netscape-API driver"
fi
if [ -n "${QX_PLUGIN_LOAD_TESTS:-}" ]; then
  QX_NETSCAPE_INSTALLATION="$install_dir" wine "$QX_PLUGIN_LOAD_TESTS" ||
    fail "the installed Netscape-API plugin, loaded as a browser loads it"
fi
if [ -n "$drivers32" ] && [ -n "${QX_PLUGIN_LOAD_TESTS_32:-}" ]; then
  QX_NETSCAPE_INSTALLATION="$install_dir32" wine "$QX_PLUGIN_LOAD_TESTS_32" ||
    fail "the installed 32-bit Netscape-API plugin, loaded as a browser loads it"
fi

echo "Uninstalling silently." >&2
# The uninstaller copies itself elsewhere and returns at once; the installation is gone when
# its directory is.
wine "$unix_dir/uninstall.exe" /S || fail "the uninstaller exited with $?"
for _ in $(seq 1 60); do
  [ -e "$unix_dir" ] || break
  sleep 0.5
done
[ -e "$unix_dir" ] && fail "the installation directory is left: $(ls -A "$unix_dir" | tr '\n' ' ')"
# The uninstaller waited for qxlinkd to let go; wine ends the process moments later.
for _ in $(seq 1 20); do
  service_process || break
  sleep 0.25
done
service_process && fail "qxlinkd still runs after the uninstall"
service_status >/dev/null && fail "port 48621 still answers after the uninstall"
query "$run_key" /v 'Vantrel GPS Link' >/dev/null && fail "the logon entry of qxlinkd is left"
[ -e "$(dirname "$unix_dir")" ] && fail "the Vantrel directory under Program Files is left"
for key in "${keys[@]}"; do
  query "$key" /reg:64 >/dev/null && fail "the key $key is left"
  if [ -n "$drivers32" ]; then
    query "$key" /reg:32 >/dev/null && fail "the key $key is left in the 32-bit view"
  fi
done
query 'HKLM\SOFTWARE\Vantrel' /reg:64 >/dev/null && fail 'the key HKLM\SOFTWARE\Vantrel is left'
query 'HKLM\SOFTWARE\Vantrel' /reg:32 >/dev/null && fail 'the key HKLM\SOFTWARE\Vantrel is left in the 32-bit view'
query "${typelib%\\*\\*}" >/dev/null && fail "the type library's key is left"

if [ $failures -gt 0 ]; then
  echo "The installer test found $failures problem(s)." >&2
  exit 1
fi
echo "The installer installed, served both drivers and uninstalled cleanly." >&2
