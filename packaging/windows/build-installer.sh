#!/usr/bin/env bash
# Builds the Windows installer: stages the given programs and DLLs with every DLL they import
# that is not part of Windows (found in the directories of QX_WINDOWS_DLL_PATH, colon-separated:
# the dependencies' bin/ and mingw-w64's runtime directories), writes the installer's file
# lists and runs makensis.
#
# Usage: packaging/windows/build-installer.sh OUTPUT.exe FILE...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
output=$1
shift
[ $# -gt 0 ] || { echo "Name the programs and DLLs to install." >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
IFS=: read -r -a search <<<"${QX_WINDOWS_DLL_PATH:-}"

lower() { printf '%s' "$1" | tr 'A-Z' 'a-z'; }

find_dll() {
  local wanted dir candidate
  wanted=$(lower "$1")
  for dir in "${search[@]}"; do
    [ -d "$dir" ] || continue
    for candidate in "$dir"/*; do
      if [ -f "$candidate" ] && [ "$(lower "${candidate##*/}")" = "$wanted" ]; then
        echo "$candidate"
        return 0
      fi
    done
  done
  return 1
}

declare -A staged=()
queue=()
for file in "$@"; do
  [ -f "$file" ] || { echo "The file $file to install is missing." >&2; exit 1; }
  queue+=("$file")
done
while [ ${#queue[@]} -gt 0 ]; do
  file=${queue[0]}
  queue=("${queue[@]:1}")
  name=${file##*/}
  key=$(lower "$name")
  [ -n "${staged[$key]:-}" ] && continue
  staged[$key]=1
  cp "$file" "$stage/$name"
  while read -r import; do
    if found=$(find_dll "$import"); then
      queue+=("$found")
    fi
    # Anything not found among the search directories is a Windows system DLL.
  done < <(x86_64-w64-mingw32-objdump -p "$file" | sed -n 's/^\s*DLL Name: //p')
done

: >"$stage/files.nsh"
: >"$stage/delete.nsh"
for file in "$stage"/*; do
  name=${file##*/}
  case $name in files.nsh|delete.nsh) continue ;; esac
  printf 'File "%s"\n' "$stage/$name" >>"$stage/files.nsh"
  printf 'Delete "$INSTDIR\\%s"\n' "$name" >>"$stage/delete.nsh"
done
echo "Installing: $(cd "$stage" && ls | grep -v '\.nsh$' | tr '\n' ' ')" >&2
makensis -V2 -DSTAGE="$stage" -DOUTFILE="$(realpath -m "$output")" "$here/VantrelGpsLink.nsi" >&2
