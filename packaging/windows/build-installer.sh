#!/usr/bin/env bash
# Builds the Windows installer: stages the given programs and DLLs with every DLL they import
# that is not part of Windows (found in the directories of QX_WINDOWS_DLL_PATH, colon-separated:
# the dependencies' bin/ and mingw-w64's runtime directories), writes the installer's file
# lists and runs makensis.
#
# Usage: packaging/windows/build-installer.sh OUTPUT.exe FILE...
#
# QX_WINDOWS_32BIT_FILES (colon-separated) names the 32-bit browser modules (device library and
# both adapters of an i686 build), staged the same way into x86/ with the DLLs they import from
# the directories of QX_WINDOWS_32BIT_DLL_PATH; the installer then installs and registers them
# for 32-bit browsers too.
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

# stage_files DIRECTORY FILE...: the files and the DLLs they import into DIRECTORY.
stage_files() {
  local into=$1 file name key found import
  shift
  local -A staged=()
  local queue=()
  mkdir -p "$into"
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
    cp "$file" "$into/$name"
    while read -r import; do
      if found=$(find_dll "$import"); then
        queue+=("$found")
      fi
      # Anything not found among the search directories is a Windows system DLL.
    done < <(x86_64-w64-mingw32-objdump -p "$file" | sed -n 's/^\s*DLL Name: //p')
  done
}

# list_files DIRECTORY SUFFIX INSTALL-DIRECTORY-VARIABLE: for each file of DIRECTORY, a line that
# installs it into files<SUFFIX>.nsh and one that removes it into delete<SUFFIX>.nsh (the
# installer's macros replace or delete a file in use at the next restart).
list_files() {
  local from=$1 suffix=$2 directory=$3 file name
  : >"$stage/files$suffix.nsh"
  : >"$stage/delete$suffix.nsh"
  for file in "$from"/*; do
    [ -f "$file" ] || continue
    name=${file##*/}
    case $name in *.nsh) continue ;; esac
    printf '!insertmacro InstallFile "%s" "%s"\n' "$file" "$name" >>"$stage/files$suffix.nsh"
    printf '!insertmacro RemoveInstalledFile "%s\\%s"\n' "$directory" "$name" >>"$stage/delete$suffix.nsh"
  done
  echo "Installing$suffix: $(cd "$from" && ls | grep -v '\.nsh$' | tr '\n' ' ')" >&2
}

stage_files "$stage/x64" "$@"
list_files "$stage/x64" "" '$INSTDIR'
defines=()
if [ -n "${QX_WINDOWS_32BIT_FILES:-}" ]; then
  IFS=: read -r -a files32 <<<"$QX_WINDOWS_32BIT_FILES"
  IFS=: read -r -a search <<<"${QX_WINDOWS_32BIT_DLL_PATH:-}"
  stage_files "$stage/x86" "${files32[@]}"
  list_files "$stage/x86" 32 '$INSTDIR32'
  defines+=(-DWITH_32BIT)
fi
makensis -V2 -DSTAGE="$stage" "${defines[@]}" -DOUTFILE="$(realpath -m "$output")" \
  "$here/VantrelGpsLink.nsi" >&2
