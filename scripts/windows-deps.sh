#!/usr/bin/env bash
# Prepares everything the Windows build needs and prints the prefix holding the Windows
# libraries on its last line of standard output.
#
# Usage:
#   prefix=$(scripts/windows-deps.sh | tail -n 1)
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake -DQX_WINDOWS_DEPS="$prefix"
#
# The toolchain file does not run this script; it takes the prefix from the cache variable
# QX_WINDOWS_DEPS, or else from the environment variable of that name.
# scripts/windows-test.sh does all of this and then runs the suite under wine.
#
# What it does, each step skipped when already done:
#  1. installs the cross compiler (mingw-w64, posix threads), wine and what the builds need;
#  2. adds source entries (deb-src) mirroring the machine's own apt entries for this release,
#     so `apt-get source` fetches exactly the versions the Linux build uses;
#  3. fetches ICU, Boost, GoogleTest, pugixml, CLI11 and libarchive with `apt-get source` and
#     cross-builds them for x86_64-w64-mingw32 into
#     ${XDG_CACHE_HOME:-$HOME/.cache}/vantrel-qx/windows-deps/<key>, where the key is made of
#     the six source versions, the version of Debian's Windows zlib (libz-mingw-w64-dev, which
#     libarchive links statically) and this script's own hash. A later run with the same key
#     reuses the prefix at once; several runs at the same time wait for one another.
# Layout of the prefix: bin/ (the DLLs: ICU, Boost, libarchive), lib/ (import and static libraries, CMake
# package files), include/.
#
# Environment: QX_WINDOWS_DEPS_JOBS (parallel jobs, default 6), QX_WINDOWS_DEPS_CACHE (the
# cache directory, default above).
set -euo pipefail

jobs=${QX_WINDOWS_DEPS_JOBS:-6}
cache_root=${QX_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vantrel-qx/windows-deps}
host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix

log() { echo "windows-deps: $*" >&2; }

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
else
  as_root=(sudo)
fi
apt_get() {
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 "$@"
}

# ---- 1. packages ----
packages=(
  g++-mingw-w64-x86-64-posix mingw-w64 mingw-w64-tools binutils-mingw-w64-x86-64
  libz-mingw-w64-dev
  wine wine64
  bison dpkg-dev g++ make cmake ninja-build python3
)
missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  apt_get update -q || true
  apt_get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

# ---- versions and the cache key ----
# The source version behind the binary package the Linux build installs.
source_version() {
  apt-cache show --no-all-versions "$1" | awk '
    /^Version:/ { version = $2 }
    /^Source:/ && NF == 3 { gsub(/[()]/, "", $3); source = $3 }
    END { print (source != "" ? source : version) }'
}
declare -A sources=(
  [icu]=libicu-dev [boost1.74]=libboost1.74-dev [googletest]=libgtest-dev
  [pugixml]=libpugixml-dev [cli11]=libcli11-dev [libarchive]=libarchive-dev
)
built=(icu boost1.74 googletest pugixml cli11 libarchive)
declare -A versions=()
key_text=""
for name in "${built[@]}"; do
  versions[$name]=$(source_version "${sources[$name]}")
  if [ -z "${versions[$name]}" ]; then
    echo "The version of ${sources[$name]} could not be read from apt's lists." >&2
    exit 1
  fi
  key_text+="$name=${versions[$name]};"
done
# Installed, not built: a newer zlib must still give a new prefix.
zlib_version=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)
key_text+="libz-mingw-w64-dev=$zlib_version;"
script_hash=$(sha256sum "$0" | cut -c1-12)
key="icu${versions[icu]%%-*}-boost${versions[boost1.74]%%+*}-$(printf '%s' "$key_text" | sha256sum | cut -c1-8)-$script_hash"
prefix=$cache_root/$key

mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  log "reusing $prefix"
  echo "$prefix"
  exit 0
fi

started=$(date +%s)
work=$cache_root/work-$key
rm -rf "$work" "$prefix"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT  # the prefix stays, without its marker, after a failure

# ---- 2. source entries ----
# The machine's own apt entries for this release (deb822 .sources files and one-line .list
# files), turned into deb-src entries in a file of our own, so no host is named here.
have_sources() {
  local records
  records=$(apt-cache showsrc --only-source icu 2>/dev/null) || return 1
  grep -qx "Version: ${versions[icu]}" <<<"$records"
}
if ! have_sources; then
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  entries=$(
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$file" ] || continue
      awk -v codename="$codename" '
        $1 == "deb" {
          suite = ""
          for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/ && $i !~ /^[a-z]+=/) {
            if (uri == "") { uri = $i; continue } suite = $i; break }
          if (suite == codename || index(suite, codename "-") == 1) { $1 = "deb-src"; print }
          uri = ""
        }' "$file"
    done
  )
  stanzas=$(
    for file in /etc/apt/sources.list.d/*.sources; do
      [ -f "$file" ] || continue
      # One stanza per paragraph: keep those of type deb for this release and enabled.
      awk -v codename="$codename" '
        function flush() {
          if (types ~ /(^| )deb( |$)/ && enabled != "no" && suites != "") {
            n = split(suites, list, " "); keep = ""
            for (i = 1; i <= n; i++)
              if (list[i] == codename || index(list[i], codename "-") == 1) keep = keep " " list[i]
            if (keep != "") {
              print "Types: deb-src"; print "URIs: " uris; print "Suites:" keep
              print "Components: " components
              if (signed != "") print "Signed-By: " signed
              print ""
            }
          }
          types = uris = suites = components = signed = enabled = ""
        }
        /^[ \t]*#/ { next }
        /^[ \t]*$/ { flush(); next }
        { field = tolower($1); sub(/:$/, "", field); value = $0; sub(/^[^:]*:[ \t]*/, "", value) }
        field == "types" { types = value }
        field == "uris" { uris = value }
        field == "suites" { suites = value }
        field == "components" { components = value }
        field == "signed-by" { signed = value }
        field == "enabled" { enabled = tolower(value) }
        END { flush() }' "$file"
    done
  )
  if [ -z "$entries" ] && [ -z "$stanzas" ]; then
    echo "No apt entry for this release was found to derive source entries from." >&2
    exit 1
  fi
  log "adding source entries derived from the machine's apt entries"
  if [ -n "$entries" ]; then
    printf '%s\n' "$entries" | "${as_root[@]}" tee /etc/apt/sources.list.d/vantrel-qx-src.list >/dev/null
  fi
  if [ -n "$stanzas" ]; then
    printf '%s\n' "$stanzas" | "${as_root[@]}" tee /etc/apt/sources.list.d/vantrel-qx-src.sources >/dev/null
  fi
  apt_get update -q >&2 || true
  if ! have_sources; then
    echo "apt has no source package icu ${versions[icu]} even after adding source entries." >&2
    exit 1
  fi
fi

# ---- 3. fetch and build ----
cd "$work"
for name in "${built[@]}"; do
  log "fetching $name ${versions[$name]}"
  mkdir "$name"
  (cd "$name" && apt-get source -q --only-source "$name=${versions[$name]}" >/dev/null 2>&1) || {
    echo "apt-get source could not fetch $name ${versions[$name]}." >&2
    exit 1
  }
done
source_dir() { find "$work/$1" -mindepth 1 -maxdepth 1 -type d | head -n 1; }

# Built in place (ICU and the CMake packages record their own path); only the marker written
# last makes it count as done.
stage=$prefix
mkdir -p "$stage"

# ICU: the code generators and data tools run on this machine, so a native build of the tools
# comes first and the cross build borrows them.
icu_started=$(date +%s)
icu_src=$(source_dir icu)/source
mkdir -p "$work/icu-native" "$work/icu-windows"
(cd "$work/icu-native" && "$icu_src/configure" --disable-tests --disable-samples \
   --disable-extras >&2 && make -j"$jobs" >&2)
(cd "$work/icu-windows" && "$icu_src/configure" --host=$host --with-cross-build="$work/icu-native" \
   --prefix="$stage" --disable-tests --disable-samples --disable-extras \
   CC=$cc CXX=$cxx CFLAGS=-O2 CXXFLAGS="-O2 -std=c++17" >&2 \
   && make -j"$jobs" >&2 && make install >&2)
log "ICU built in $(( $(date +%s) - icu_started )) s"

# Boost: the Debian tarball leaves out the jam grammar that bison generates; b2 itself is
# built natively, then cross-compiles the libraries.
boost_started=$(date +%s)
boost_src=$(source_dir boost1.74)
(cd "$boost_src/tools/build/src/engine" && bison -y -d -o jamgram.cpp jamgram.y >&2)
(cd "$boost_src" && ./bootstrap.sh --with-toolset=gcc >&2)
echo "using gcc : mingw : $cxx ;" > "$work/user-config.jam"
(cd "$boost_src" && ./b2 -j"$jobs" -q --user-config="$work/user-config.jam" \
   --build-dir="$work/boost-build" --prefix="$stage" --layout=system \
   toolset=gcc-mingw target-os=windows threadapi=win32 address-model=64 architecture=x86 \
   variant=release link=shared runtime-link=shared \
   --with-thread --with-date_time --with-chrono --with-atomic --with-system \
   --with-program_options install >&2)
log "Boost built in $(( $(date +%s) - boost_started )) s"

cmake_cross=(
  -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage"
  -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64
  -DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx -DCMAKE_RC_COMPILER=$host-windres
  -DCMAKE_FIND_ROOT_PATH="$stage" -DBUILD_SHARED_LIBS=OFF
)
others_started=$(date +%s)
cmake -S "$(source_dir googletest)" -B "$work/gtest-build" "${cmake_cross[@]}" \
  -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON >&2
cmake --build "$work/gtest-build" -j"$jobs" --target install >&2
cmake -S "$(source_dir pugixml)" -B "$work/pugixml-build" "${cmake_cross[@]}" \
  -DPUGIXML_BUILD_TESTS=OFF >&2
cmake --build "$work/pugixml-build" -j"$jobs" --target install >&2
cmake -S "$(source_dir cli11)" -B "$work/cli11-build" "${cmake_cross[@]}" \
  -DCLI11_BUILD_TESTS=OFF -DCLI11_BUILD_EXAMPLES=OFF -DCLI11_BUILD_DOCS=OFF \
  -DCLI11_SINGLE_FILE=OFF -DCLI11_PRECOMPILED=OFF >&2
cmake --build "$work/cli11-build" -j"$jobs" --target install >&2
log "GoogleTest, pugixml and CLI11 built in $(( $(date +%s) - others_started )) s"

# libarchive, for qxlink's GPX input: only zip and gzip reading are needed, so every optional
# library (other compressors, crypto, XML) and the bundled tools are left out. zlib is linked
# into the DLL from Debian's static Windows build, so libarchive.dll needs no zlib1.dll.
# libarchive asks two questions about that zlib by running and linking test programs, which a
# cross build cannot run (CMake 3.25 crashes trying); the answers are given instead: Debian's
# zlib uses the C calling convention (no ZLIB_WINAPI) and, being static, no ZLIB_DLL.
archive_started=$(date +%s)
mingw_root=/usr/$host
cmake -S "$(source_dir libarchive)" -B "$work/libarchive-build" "${cmake_cross[@]}" \
  -DCMAKE_FIND_ROOT_PATH="$stage;$mingw_root" \
  -DZLIB_INCLUDE_DIR="$mingw_root/include" -DZLIB_LIBRARY="$mingw_root/lib/libz.a" \
  -DZLIB_WINAPI=0 -DZLIB_WINAPI_WITH_LIB="$mingw_root/lib/libz.a" \
  -DZLIB_DLL=0 -DZLIB_DLL_WITH_LIB="$mingw_root/lib/libz.a" \
  -DENABLE_ZLIB=ON -DENABLE_BZip2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_LZ4=OFF \
  -DENABLE_LZO=OFF -DENABLE_LIBB2=OFF -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF \
  -DENABLE_NETTLE=OFF -DENABLE_CNG=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF \
  -DENABLE_PCREPOSIX=OFF -DENABLE_ICONV=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF \
  -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF \
  -DENABLE_INSTALL=ON -DENABLE_WERROR=OFF >&2
cmake --build "$work/libarchive-build" -j"$jobs" --target install >&2
# Only the DLL and its import library: with the static archive beside them a consumer could
# pick it up and then miss zlib at link time.
rm -f "$stage/lib/libarchive_static.a"
log "libarchive built in $(( $(date +%s) - archive_started )) s"

# ICU's Windows build puts its DLLs in lib/ beside the import libraries; gather every DLL in
# bin/ so one directory is what a Windows machine (or wine's search path) needs.
mkdir -p "$stage/bin"
find "$stage/lib" -maxdepth 1 -name '*.dll' -exec mv -t "$stage/bin" {} +
printf '%s\n' "$key_text" > "$stage/VERSIONS"
touch "$stage/.complete"
log "built in $(( $(date +%s) - started )) s"
echo "$prefix"
