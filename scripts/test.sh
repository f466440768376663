#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs the whole test suite.
# Usage: scripts/test.sh [build-dir] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
shift || true
extra_arguments=$#

scripts/setup-deps.sh
cmake -S . -B "$build_dir" -G Ninja -DQX_WERROR=ON "$@"
cmake --build "$build_dir"
jobs=$(( $(nproc) > 2 ? $(nproc) : 2 ))
# The tests labelled slow spend their time waiting out the receiver's real time-outs (seconds
# each) and use almost no processor, so they run side by side in a pass of their own instead
# of holding the few processor slots the other tests need.
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" -LE slow
ctest --test-dir "$build_dir" --output-on-failure -j 8 -L slow

# The same suite cross-built for Windows and run under wine, once per plain build (not again for
# the sanitizer builds, which pass extra arguments). QX_WINDOWS_TESTS=0 skips it. The 32-bit
# build comes first: the 64-bit installer carries its browser modules, and the installer test
# drives both.
if [ "$extra_arguments" -eq 0 ] && [ "${QX_WINDOWS_TESTS:-1}" != 0 ]; then
  QX_WINDOWS_ARCH=i686 QX_WINDOWS_TEST_REGEX=${QX_WINDOWS_I686_TESTS-} \
    scripts/windows-test.sh "$build_dir-windows-i686"
  scripts/windows-test.sh "$build_dir-windows" \
    -DQX_WINDOWS_32BIT_BUILD="$(realpath -m "$build_dir-windows-i686")"
fi

# The Debian packages built and tried in a fresh Debian 12 system, once per plain build (the
# sanitizer builds test the same code). QX_PACKAGE_TESTS=0 skips it.
if [ "$extra_arguments" -eq 0 ] && [ "${QX_PACKAGE_TESTS:-1}" != 0 ]; then
  scripts/package-test.sh "$build_dir-deb"
fi
