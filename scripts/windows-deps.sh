#!/usr/bin/env bash
# Prepares everything the Windows build for one architecture needs and prints the prefix
# holding that architecture's Windows libraries on its last line of standard output.
#
# Usage:
#   prefix=$(scripts/windows-deps.sh [x86_64|i686] | tail -n 1)      # x86_64 when not given
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake -DQX_WINDOWS_DEPS="$prefix"
#
# The toolchain files do not run this script; they take the prefix from the cache variable
# QX_WINDOWS_DEPS, or else from the environment variable of that name.
# scripts/windows-test.sh does all of this and then runs the suite under wine.
#
# What it does, each step skipped when already done:
#  1. installs the cross compiler for the architecture (mingw-w64, posix threads), wine and
#     what the builds need; for i686 also wine32 (which needs dpkg's i386 architecture), since
#     64-bit wine alone cannot start a 32-bit program;
#  2. fetches ICU, Boost, GoogleTest, pugixml, CLI11 and libarchive with `apt-get source`, the
#     exact versions the Linux build uses, through an apt configuration of its own (source
#     entries derived from the machine's apt entries, lists kept in the work directory), so
#     the machine's apt sources and lists stay as they were;
#  3. cross-builds them for <arch>-w64-mingw32 into
#     ${XDG_CACHE_HOME:-$HOME/.cache}/vantrel-qx/windows-deps/<key>. The key is the
#     architecture and a hash of what decides the result: the six source versions, the
#     version of Debian's Windows zlib (libz-mingw-w64-dev, which libarchive links
#     statically), the cross compiler's version and the build recipe (the build functions
#     below as bash prints them, so comments and layout do not count, nor does how the
#     sources are fetched). A later run with the same key reuses the prefix at once; several
#     runs at the same time wait for one another.
# Layout of the prefix: bin/ (the DLLs: ICU, libarchive), lib/ (import and static libraries,
# Boost's static ones among them, CMake package files), include/; VERSIONS and RECIPE say
# what went into it.
#
# Environment: QX_WINDOWS_DEPS_JOBS (parallel jobs, default 6), QX_WINDOWS_DEPS_CACHE (the
# cache directory, default above), QX_WINDOWS_DEPS_PRINT_KEY (print the key after step 1 and
# stop).
set -euo pipefail

arch=${1:-x86_64}
case $arch in
  x86_64) compiler_package=g++-mingw-w64-x86-64-posix binutils_package=binutils-mingw-w64-x86-64
          address_model=64 wine_packages=(wine wine64) ;;
  i686)   compiler_package=g++-mingw-w64-i686-posix binutils_package=binutils-mingw-w64-i686
          address_model=32 wine_packages=(wine wine64 wine32:i386) ;;
  *) echo "The architecture must be x86_64 or i686, not \"$arch\"." >&2; exit 2 ;;
esac
jobs=${QX_WINDOWS_DEPS_JOBS:-6}
cache_root=${QX_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vantrel-qx/windows-deps}
host=$arch-w64-mingw32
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
  "$compiler_package" mingw-w64 mingw-w64-tools "$binutils_package"
  libz-mingw-w64-dev
  "${wine_packages[@]}"
  bison dpkg-dev g++ make cmake ninja-build python3
)
missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$arch" = i686 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    log "adding dpkg's i386 architecture for wine32"
    "${as_root[@]}" dpkg --add-architecture i386
  fi
  log "installing ${missing[*]}"
  apt_get update -q || true
  apt_get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

# An earlier version of this script added its source entries to the machine's own apt
# configuration; they are taken out again (only our own files, by their names).
for leftover in /etc/apt/sources.list.d/vantrel-qx-src.list /etc/apt/sources.list.d/vantrel-qx-src.sources; do
  if [ -f "$leftover" ]; then
    log "removing $leftover, which an earlier version of this script added"
    "${as_root[@]}" rm -f "$leftover"
  fi
done

# ---- the build recipe ----
# Each function builds one dependency from its unpacked source into $stage; they read $work,
# $stage, $host, $cc, $cxx, $address_model and $jobs. Their text (as `declare -f` prints it)
# is part of the cache key.
source_dir() { find "$work/$1" -mindepth 1 -maxdepth 1 -type d | head -n 1; }

# The compiler's runtime linked into each DLL built here, as into the project's own modules: a
# browser finds a plugin's imports only on its own search path, and the ICU DLLs are loaded
# from the installation folder by full path, where the runtime's DLLs would not be looked for.
# All of winpthread is taken in, since libstdc++'s references to it come after any list of
# libraries given here; nothing of the static libraries is exported (ICU exports everything
# else, and a second DLL would then find two unwinders).
static_runtime() {
  printf '%s' "-static-libgcc -static-libstdc++ -Wl,--whole-archive -l:libwinpthread.a -Wl,--no-whole-archive -Wl,--exclude-libs,ALL"
}

# ICU: the code generators and data tools run on this machine, so a native build of the tools
# comes first and the cross build borrows them. ICU stays a DLL: its data library alone is
# 30 MB.
build_icu() {
  local icu_src
  icu_src=$(source_dir icu)/source
  mkdir -p "$work/icu-native" "$work/icu-windows"
  (cd "$work/icu-native" && "$icu_src/configure" --disable-tests --disable-samples \
     --disable-extras >&2 && make -j"$jobs" >&2)
  (cd "$work/icu-windows" && "$icu_src/configure" --host=$host --with-cross-build="$work/icu-native" \
     --prefix="$stage" --disable-tests --disable-samples --disable-extras \
     CC=$cc CXX=$cxx CFLAGS=-O2 CXXFLAGS="-O2 -std=c++17" LDFLAGS="$(static_runtime)" >&2 \
     && make -j"$jobs" >&2 && make install >&2)
}

# Boost: the Debian tarball leaves out the jam grammar that bison generates; b2 itself is
# built natively, then cross-compiles the libraries. Static only: a browser resolves a
# plugin's load-time imports from its own search path, so the modules carry Boost inside.
build_boost() {
  local boost_src
  boost_src=$(source_dir boost1.74)
  (cd "$boost_src/tools/build/src/engine" && bison -y -d -o jamgram.cpp jamgram.y >&2)
  (cd "$boost_src" && ./bootstrap.sh --with-toolset=gcc >&2)
  echo "using gcc : mingw : $cxx ;" > "$work/user-config.jam"
  (cd "$boost_src" && ./b2 -j"$jobs" -q --user-config="$work/user-config.jam" \
     --build-dir="$work/boost-build" --prefix="$stage" --layout=system \
     toolset=gcc-mingw target-os=windows threadapi=win32 address-model=$address_model \
     architecture=x86 variant=release link=static runtime-link=shared \
     --with-thread --with-date_time --with-chrono --with-atomic --with-system \
     --with-program_options install >&2)
}

cmake_cross() {
  local processor=$host
  processor=${processor%%-*}
  printf '%s\n' -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR="$processor" \
    -DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx -DCMAKE_RC_COMPILER=$host-windres \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_SHARED_LINKER_FLAGS="$(static_runtime)"
}

build_cmake_packages() {
  local cross
  mapfile -t cross < <(cmake_cross)
  cmake -S "$(source_dir googletest)" -B "$work/gtest-build" "${cross[@]}" \
    -DCMAKE_FIND_ROOT_PATH="$stage" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON >&2
  cmake --build "$work/gtest-build" -j"$jobs" --target install >&2
  cmake -S "$(source_dir pugixml)" -B "$work/pugixml-build" "${cross[@]}" \
    -DCMAKE_FIND_ROOT_PATH="$stage" -DPUGIXML_BUILD_TESTS=OFF >&2
  cmake --build "$work/pugixml-build" -j"$jobs" --target install >&2
  cmake -S "$(source_dir cli11)" -B "$work/cli11-build" "${cross[@]}" \
    -DCMAKE_FIND_ROOT_PATH="$stage" \
    -DCLI11_BUILD_TESTS=OFF -DCLI11_BUILD_EXAMPLES=OFF -DCLI11_BUILD_DOCS=OFF \
    -DCLI11_SINGLE_FILE=OFF -DCLI11_PRECOMPILED=OFF >&2
  cmake --build "$work/cli11-build" -j"$jobs" --target install >&2
}

# libarchive, for qxlink's GPX input: only zip and gzip reading are needed, so every optional
# library (other compressors, crypto, XML) and the bundled tools are left out. zlib is linked
# into the DLL from Debian's static Windows build, so libarchive.dll needs no zlib1.dll.
# libarchive asks two questions about that zlib by running and linking test programs, which a
# cross build cannot run (CMake 3.25 crashes trying); the answers are given instead: Debian's
# zlib uses the C calling convention (no ZLIB_WINAPI) and, being static, no ZLIB_DLL.
build_libarchive() {
  local cross mingw_root=/usr/$host
  mapfile -t cross < <(cmake_cross)
  cmake -S "$(source_dir libarchive)" -B "$work/libarchive-build" "${cross[@]}" \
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
}

# ICU's Windows build puts its DLLs in lib/ beside the import libraries; every DLL goes to
# bin/ so one directory is what a Windows machine (or wine's search path) needs. The 32-bit
# build names its data library libicudt<n>.dll and leaves the data-less stub as icudt<n>.dll,
# the name the other ICU DLLs import: the data takes the stub's place.
gather_dlls() {
  local data
  mkdir -p "$stage/bin"
  find "$stage/lib" -maxdepth 1 -name '*.dll' -exec mv -t "$stage/bin" {} +
  for data in "$stage"/bin/libicudt*.dll; do
    [ -f "$data" ] || continue
    mv -f "$data" "$stage/bin/${data##*/lib}"
  done
}
recipe_steps=(build_icu build_boost build_cmake_packages build_libarchive gather_dlls)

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
key_text="arch=$arch;"
for name in "${built[@]}"; do
  versions[$name]=$(source_version "${sources[$name]}")
  if [ -z "${versions[$name]}" ]; then
    echo "The version of ${sources[$name]} could not be read from apt's lists." >&2
    exit 1
  fi
  key_text+="$name=${versions[$name]};"
done
# Installed, not built: a newer zlib or compiler must still give a new prefix.
key_text+="libz-mingw-w64-dev=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev);"
key_text+="$compiler_package=$(dpkg-query -W -f='${Version}' "$compiler_package");"
recipe=$(declare -f source_dir static_runtime "${recipe_steps[@]}" cmake_cross)
key_text+="recipe=$(printf '%s' "$recipe" | sha256sum | cut -c1-12);"
key="$arch-icu${versions[icu]%%-*}-boost${versions[boost1.74]%%+*}-$(printf '%s' "$key_text" | sha256sum | cut -c1-12)"
prefix=$cache_root/$key
if [ -n "${QX_WINDOWS_DEPS_PRINT_KEY:-}" ]; then
  echo "$key"
  exit 0
fi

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

# ---- 2. sources, through an apt configuration of our own ----
# The machine's apt entries for this release (deb822 .sources files and one-line .list
# files), turned into deb-src entries, so no host is named here.
apt_private=$work/apt
mkdir -p "$apt_private/sources.list.d" "$apt_private/lists/partial" "$apt_private/cache/archives/partial"
private_apt_options=(
  -o Dir::Etc::SourceList="$apt_private/sources.list"
  -o Dir::Etc::SourceParts="$apt_private/sources.list.d"
  -o Dir::State::Lists="$apt_private/lists"
  -o Dir::Cache="$apt_private/cache"
  -o APT::Sandbox::User="$(id -un)"
)
: > "$apt_private/sources.list"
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
[ -z "$entries" ] || printf '%s\n' "$entries" > "$apt_private/sources.list.d/derived.list"
[ -z "$stanzas" ] || printf '%s\n' "$stanzas" > "$apt_private/sources.list.d/derived.sources"
log "reading the source lists into $apt_private"
apt-get "${private_apt_options[@]}" update -q >&2 || true
icu_records=$(apt-cache "${private_apt_options[@]}" showsrc --only-source icu 2>/dev/null) || true
if ! grep -qx "Version: ${versions[icu]}" <<<"$icu_records"; then
  echo "apt has no source package icu ${versions[icu]} in the source entries derived from the machine's." >&2
  exit 1
fi

cd "$work"
for name in "${built[@]}"; do
  log "fetching $name ${versions[$name]}"
  mkdir "$name"
  (cd "$name" && apt-get "${private_apt_options[@]}" source -q --only-source \
     "$name=${versions[$name]}" >/dev/null 2>&1) || {
    echo "apt-get source could not fetch $name ${versions[$name]}." >&2
    exit 1
  }
done

# ---- 3. build ----
# Built in place (ICU and the CMake packages record their own path); only the marker written
# last makes it count as done.
stage=$prefix
mkdir -p "$stage"
for step in "${recipe_steps[@]}"; do
  step_started=$(date +%s)
  "$step"
  log "$step took $(( $(date +%s) - step_started )) s"
done
printf '%s\n' "$key_text" | tr ';' '\n' > "$stage/VERSIONS"
printf '%s\n' "$recipe" > "$stage/RECIPE"
touch "$stage/.complete"
log "built for $arch in $(( $(date +%s) - started )) s"
echo "$prefix"
