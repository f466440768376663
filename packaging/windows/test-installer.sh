#!/usr/bin/env bash
# Installs Vantrel GPS Link silently into a wine prefix, checks the files and registry entries
# the installation adds and that qxlinkd runs and starts with the user's logon, runs the Internet
# Explorer and Netscape-API drivers against the installed copy, uninstalls silently and checks
# that the service was stopped and nothing the installation added is left.
#
# Usage: packaging/windows/test-installer.sh INSTALLER.exe DRIVER_DIR
#   DRIVER_DIR holds ie_adapter_browser_driver_tests.exe and
#   netscape_adapter_plugin_driver_tests.exe. WINEPREFIX names a prefix made before (the
#   Windows test script makes one); WINEPATH must not point at the build, so that the
#   installed copy finds its libraries only where it was installed.
set -euo pipefail
installer=$(realpath "$1")
drivers=$(realpath "$2")
: "${WINEPREFIX:?WINEPREFIX must name the wine prefix to install into.}"
export WINEDEBUG=${WINEDEBUG:--all}
unset WINEPATH

install_dir='C:\Program Files\Vantrel\GPS Link'
clsid='{9E3C1D72-48A5-4B6F-8C0D-1F2A7B5E9C34}'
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

# reg is wine's own; run it from a directory that holds no program of that name.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
query() { wine reg query "$@" 2>/dev/null | tr -d '\r'; }
unix_dir=$(wine winepath -u "$install_dir" 2>/dev/null | tr -d '\r')

echo "Installing silently." >&2
wine "$installer" /S || fail "the installer exited with $?"

for file in qxlink.exe qxlinkd.exe dmGantry.dll QXPluginForIE.dll npqxplugin.dll uninstall.exe; do
  [ -f "$unix_dir/$file" ] || fail "$file is not installed"
done
query 'HKLM\SOFTWARE\Vantrel\QXWeb' /v InstPath | grep -qF "$install_dir" ||
  fail "InstPath does not name the installation"
query "HKCR\\CLSID\\$clsid\\InprocServer32" /ve | grep -qF "$install_dir\\QXPluginForIE.dll" ||
  fail "the helper object is not registered from the installation"
query "$plugin_key" /v Path | grep -qF "$install_dir\\npqxplugin.dll" ||
  fail "the plugin is not registered where Netscape-API browsers look"
query "$plugin_key\\MimeTypes\\application/x-vantrelqx" >/dev/null ||
  fail "the plugin's MIME type is not registered"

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
  query "$key" >/dev/null && fail "the key $key is left"
done
query 'HKLM\SOFTWARE\Vantrel' >/dev/null && fail 'the key HKLM\SOFTWARE\Vantrel is left'

if [ $failures -gt 0 ]; then
  echo "The installer test found $failures problem(s)." >&2
  exit 1
fi
echo "The installer installed, served both drivers and uninstalled cleanly." >&2
