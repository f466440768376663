#!/usr/bin/env bash
# Installs Vantrel GPS Link silently into a wine prefix, checks the files and registry entries
# the installation adds and that qxlinkd runs and starts with the user's logon. Then installs
# again while a stand-in browser holds the plugins' DLLs loaded: the installer must succeed, ask
# for a restart (exit code 3010), replace what is free at once and leave each held file's new
# copy pending in PendingFileRenameOperations, with both registry views intact; after a
# simulated restart every file must be the installer's. Runs the Internet Explorer and
# Netscape-API drivers against the replaced copy, uninstalls silently while the DLLs are held
# again (the held files must go at the next restart, the rest at once), and after a restart
# checks that the service was stopped and nothing the installation added is left.
#
# Usage: packaging/windows/test-installer.sh INSTALLER.exe DRIVER_DIR [DRIVER_DIR_32]
#   DRIVER_DIR holds ie_adapter_browser_driver_tests.exe,
#   netscape_adapter_plugin_driver_tests.exe and installed_modules_holder.exe; DRIVER_DIR_32,
#   for an installer that carries the 32-bit modules too, holds the i686 build's, which are run
#   against the installed 32-bit copies and the 32-bit registry view. WINEPREFIX names a prefix
#   made before (the Windows test script makes one) that this test may restart; WINEPATH must
#   not point at the build, so that the installed copy finds its libraries only where it was
#   installed. QX_PLUGIN_LOAD_TESTS (and QX_PLUGIN_LOAD_TESTS_32), when set, name the program
#   that loads npqxplugin.dll as a browser does; it is run against the installed copy of its
#   architecture.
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
holder="$drivers/installed_modules_holder.exe"
holder32=${drivers32:+$drivers32/installed_modules_holder.exe}
for program in "$holder" ${holder32:+"$holder32"}; do
  [ -f "$program" ] || { echo "The test's DLL holder $program is missing; build installed_modules_holder." >&2; exit 1; }
done
restart_needed=$((3010 % 256))  # wine hands on the low byte of ERROR_SUCCESS_REBOOT_REQUIRED

# The files Windows is to move or delete at the next restart, one per line: each delete as
# "PATH ->" and each move as "PATH -> NEW PATH" (the \??\ prefix dropped). A delete's empty
# destination shows as "\0\0", the list's last one as nothing at all.
pending_operations() {
  query 'HKLM\SYSTEM\CurrentControlSet\Control\Session Manager' /v PendingFileRenameOperations /reg:64 |
    sed -n 's/^ *PendingFileRenameOperations *REG_MULTI_SZ *//p' | sed 's/\\0/\n/g' |
    awk 'NR % 2 { source = substr($0, 5); next }
         { sub(/^!/, ""); print source " ->" ($0 == "" ? "" : " " substr($0, 5)) }
         END { if (NR % 2) print source " ->" }'
}
# A restart as Windows makes it: the pending moves and deletes, then the RunOnce entries.
restart_windows() {
  wine wineboot -r >/dev/null 2>&1 || fail "the simulated restart (wineboot -r) failed"
}

# hold NAME HOLDER DLL...: a stand-in browser of that name holds the DLLs (and the installed
# libraries they load) until release_holders; the installed files it holds are added to $held.
held=()
holder_pids=()
holder_names=()
hold() {
  local name=$1 program=$2 pid line
  shift 2
  wine "$program" hold "$name" "$@" >"$scratch/$name.out" 2>&1 &
  pid=$!
  holder_pids+=("$pid")
  holder_names+=("$name")
  for _ in $(seq 1 240); do
    grep -qx 'ready' <(tr -d '\r' <"$scratch/$name.out") && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.25
  done
  if ! grep -qx 'ready' <(tr -d '\r' <"$scratch/$name.out"); then
    fail "the stand-in browser $name did not load $*: $(tr -d '\r' <"$scratch/$name.out")"
    return
  fi
  while read -r line; do held+=("$line"); done < <(tr -d '\r' <"$scratch/$name.out" |
    sed -n 's/^holding //p' | grep -F "$install_dir\\")
}
release_holders() {
  local name pid
  for name in "${holder_names[@]}"; do
    wine "$holder" release "$name" || fail "the stand-in browser $name could not be released"
  done
  for pid in "${holder_pids[@]}"; do wait "$pid" || fail "a stand-in browser ended with $?"; done
  holder_pids=()
  holder_names=()
}
# A run that stops early lets its stand-in browsers go too.
trap '[ ${#holder_names[@]} -eq 0 ] || release_holders; rm -rf "$scratch"' EXIT
# Both adapters as a browser running them holds them: the Netscape plugin's loader has its
# module beside it loaded once the plugin is in use.
hold_plugins() {
  hold browser64 "$holder" "$install_dir\\"{QXPluginForIE,npqxplugin,QXPluginForNetscape}.dll
  if [ -n "$drivers32" ]; then
    hold browser32 "$holder32" "$install_dir32\\"{QXPluginForIE,npqxplugin,QXPluginForNetscape}.dll
  fi
}
unix_path() { local path=${1#"$install_dir"}; printf '%s%s' "$unix_dir" "${path//\\//}"; }

# check_installation WHEN: the files and both registry views' entries of an installation.
check_installation() {
  local when=$1 file
  for file in qxlink.exe qxlinkd.exe dmGantry.dll QXPluginForIE.dll npqxplugin.dll \
    QXPluginForNetscape.dll uninstall.exe; do
    [ -f "$unix_dir/$file" ] || fail "$when: $file is not installed"
  done
  query 'HKLM\SOFTWARE\Vantrel\QXWeb' /v InstPath /reg:64 | grep -qF "$install_dir" ||
    fail "$when: InstPath does not name the installation"
  query "HKCR\\CLSID\\$clsid\\InprocServer32" /ve /reg:64 | grep -qF "$install_dir\\QXPluginForIE.dll" ||
    fail "$when: the helper object is not registered from the installation"
  query "$plugin_key" /v Path /reg:64 | grep -qF "$install_dir\\npqxplugin.dll" ||
    fail "$when: the plugin is not registered where Netscape-API browsers look"
  query "$plugin_key\\MimeTypes\\application/x-vantrelqx" /reg:64 >/dev/null ||
    fail "$when: the plugin's MIME type is not registered"
  if [ -n "$drivers32" ]; then
    for file in dmGantry.dll QXPluginForIE.dll npqxplugin.dll QXPluginForNetscape.dll; do
      [ -f "$unix_dir/x86/$file" ] || fail "$when: the 32-bit $file is not installed"
    done
    query 'HKLM\SOFTWARE\Vantrel\QXWeb' /v InstPath /reg:32 | grep -qF "$install_dir32" ||
      fail "$when: the 32-bit view's InstPath does not name the 32-bit installation"
    query "HKCR\\CLSID\\$clsid\\InprocServer32" /ve /reg:32 |
      grep -qF "$install_dir32\\QXPluginForIE.dll" ||
      fail "$when: the 32-bit helper object is not registered in the 32-bit view"
    query "$plugin_key" /v Path /reg:32 | grep -qF "$install_dir32\\npqxplugin.dll" ||
      fail "$when: the 32-bit plugin is not registered in the 32-bit view"
    query "$typelib\\win32" /ve | grep -qF "$install_dir32\\QXPluginForIE.dll" ||
      fail "$when: the 32-bit type library is not registered"
    query "$typelib\\win64" /ve | grep -qF "$install_dir\\QXPluginForIE.dll" ||
      fail "$when: the 64-bit type library is not registered"
    # The 64-bit view keeps naming the 64-bit copies.
  fi
}

echo "Installing silently." >&2
wine "$installer" /S || fail "the installer exited with $?"

check_installation "after installing"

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

# uninstall: runs the uninstaller, which copies itself elsewhere, starts that copy and returns
# at once; that copy ends when the uninstallation has.
uninstall() {
  wine "$unix_dir/uninstall.exe" /S || fail "the uninstaller exited with $?"
  for _ in $(seq 1 120); do
    pgrep -f '~nsu.*\.tmp' >/dev/null || break
    sleep 0.5
  done
  if pgrep -f '~nsu.*\.tmp' >/dev/null; then fail "the uninstaller did not end within a minute"; fi
}
# check_replaced WHEN: every installed file is the installer's copy.
check_replaced() {
  local path
  for path in "${!installed_sum[@]}"; do
    [ "${path##*/}" = uninstall.exe ] && continue
    if [ ! -f "$path" ]; then
      fail "$1: ${path#"$unix_dir/"} is missing"
    elif [ "$(sha256sum <"$path")" != "${installed_sum[$path]}" ]; then
      fail "$1: ${path#"$unix_dir/"} is not the installer's copy"
    fi
  done
}

# Installing over files in use. Each installed file is first marked as an old copy, so that
# the one the installer puts in its place can be told from it.
declare -A installed_sum=()
while IFS= read -r -d '' path; do
  installed_sum[$path]=$(sha256sum <"$path")
  [ "${path##*/}" = uninstall.exe ] || printf 'an older copy' >>"$path"
done < <(find "$unix_dir" -type f -print0)
hold_plugins
echo "Installing silently again while the plugins' DLLs are held (${#held[@]} files)." >&2
[ ${#held[@]} -ge 4 ] || fail "the stand-in browsers hold only ${#held[@]} installed files"
status=0
wine "$installer" /S || status=$?
[ $status = $restart_needed ] ||
  fail "the installer over files in use exited with $status, not $restart_needed (3010: done, restart needed)"
pending=$(pending_operations)
for file in "${held[@]}"; do
  grep -qxF "$file.update -> $file" <<<"$pending" ||
    fail "the held $file is not to be replaced at the next restart (pending: $pending)"
done
declare -A is_held=()
for file in "${held[@]}"; do is_held[$(unix_path "$file")]=1; done
for path in "${!installed_sum[@]}"; do
  [ -n "${is_held[$path]:-}" ] || [ "${path##*/}" = uninstall.exe ] && continue
  [ "$(sha256sum <"$path")" = "${installed_sum[$path]}" ] ||
    fail "${path#"$unix_dir/"}, which nothing held, was not replaced at once"
done
check_installation "while files wait for the restart"
runonce_key='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\RunOnce'
query "$runonce_key" /reg:64 | grep -F 'Vantrel GPS Link' | grep -qF "\"$install_dir\\QXPluginForIE.dll\"" ||
  fail "the helper object's new copy is not registered again after the restart"
if [ -n "$drivers32" ]; then
  query "$runonce_key" /reg:64 | grep -F 'Vantrel GPS Link' | grep -qF "\"$install_dir32\\QXPluginForIE.dll\"" ||
    fail "the 32-bit helper object's new copy is not registered again after the restart"
fi
for _ in $(seq 1 40); do
  service_status | grep -q '"service":"qxlinkd"' && break
  sleep 0.25
done
service_status | grep -q '"service":"qxlinkd"' || fail "qxlinkd does not serve again after the second installation"

echo "Restarting Windows once the browsers have let go." >&2
release_holders
timeout 60 wine "$unix_dir/qxlinkd.exe" --stop >/dev/null 2>&1 || fail "qxlinkd --stop failed"
restart_windows
check_replaced "after the restart"
leftover=$(find "$unix_dir" -name '*.update' -printf '%P ')
[ -z "$leftover" ] || fail "new copies are left beside the files after the restart: $leftover"
grep -qF "$install_dir" <<<"$(pending_operations)" && fail "operations on the installation are still pending after the restart"
query "$runonce_key" /reg:64 | grep -qF 'Vantrel GPS Link' && fail "the registration after the restart did not run"
check_installation "after the restart"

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

held=()
hold_plugins
echo "Uninstalling silently while the plugins' DLLs are held (${#held[@]} files)." >&2
uninstall
# What is left is what the browsers hold, each to be deleted at the restart.
pending=$(pending_operations)
left=0
while IFS= read -r -d '' path; do
  left=$((left + 1))
  file="$install_dir\\$(printf '%s' "${path#"$unix_dir/"}" | tr / '\\')"
  grep -qixF "$file ->" <<<"$pending" || fail "$file is left after the uninstall and not deleted at the restart"
done < <(find "$unix_dir" -type f -print0)
[ $left = ${#held[@]} ] ||
  fail "the uninstall left $left files where the browsers hold ${#held[@]}: $(find "$unix_dir" -type f -printf '%P ')"
grep -qixF -e "$install_dir ->" -e "$install_dir\\ ->" <<<"$pending" ||
  fail "the installation directory is not removed at the restart"
release_holders
# Installing again before that restart: what the restart deletes must not be the new copy.
echo "Installing again before the restart." >&2
wine "$installer" /S || fail "the installer after an uninstall waiting for a restart exited with $?"
restart_windows
check_replaced "installed again before the restart that completes an uninstall"
check_installation "installed again before the restart that completes an uninstall"

echo "Uninstalling silently." >&2
uninstall
[ -e "$unix_dir" ] && fail "the installation directory is left: $(find "$unix_dir" -printf '%P ')"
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
