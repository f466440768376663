#!/usr/bin/env bash
# Cross-builds the project for Windows and runs the whole suite under wine.
# Usage: [QX_WINDOWS_ARCH=i686] scripts/windows-test.sh [build-dir] [extra cmake arguments...]
#
# QX_WINDOWS_ARCH is x86_64 (the default) or i686; a 32-bit build runs in the same kind of
# 64-bit wine prefix (WoW64), as 32-bit browsers run on 64-bit Windows. QX_WINDOWS_TEST_REGEX,
# when set, runs only the tests whose names match it (ctest -R).
#
# The Windows dependencies come from scripts/windows-deps.sh (built once, then cached). The
# tests run in a wine prefix of their own inside the build directory (QX_WINE_PREFIX to put it
# elsewhere), with one persistent wineserver started before ctest and stopped at the end, so
# the test programs do not each pay for starting one.
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${QX_WINDOWS_ARCH:-x86_64}
build_dir=${1:-build-windows}
shift || true

started=$(date +%s)
deps=$(scripts/windows-deps.sh "$arch" | tail -n 1)
# widl's IDL files and nsis for the browser adapters' type library and the installer.
scripts/setup-windows-adapter-tools.sh >&2
deps_done=$(date +%s)

cmake -S . -B "$build_dir" -G Ninja -DQX_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/mingw-w64-$arch.cmake" -DQX_WINDOWS_DEPS="$deps" "$@"
cmake --build "$build_dir"
build_done=$(date +%s)

# A prefix per build directory (about 700 MB, made in about 10 s), so two checkouts' runs
# neither share a wineserver nor wait for each other, and it goes with the build directory.
export WINEPREFIX=${QX_WINE_PREFIX:-$(realpath -m "$build_dir")/wine-prefix}
export WINEDEBUG=-all
export WINELOADER=/usr/lib/wine/wine64
# No Mono or Gecko installers, no desktop menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=/usr/lib/wine/wineserver

exec 8>"$WINEPREFIX.lock"
flock 8
# Made once, before any program starts in parallel. A crash prints its backtrace and ends the
# program instead of waiting on a dialog nobody sees; the null graphics driver lets headless
# programs create top-level windows.
if [ ! -f "$WINEPREFIX/.qx-configured" ]; then
  rm -rf "$WINEPREFIX"
  "$wine" wineboot -i >/dev/null 2>&1
  "$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null
  "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f >/dev/null
  "$wineserver" -w || true
  touch "$WINEPREFIX/.qx-configured"
fi
"$wineserver" -p 2>/dev/null || true  # already running for this prefix: keep that one
trap '"$wineserver" -k 2>/dev/null || true; "$wineserver" -w 2>/dev/null || true' EXIT
# The first program of a new server starts wine's own services; let that happen once, here,
# rather than inside the first test's time-out.
"$wine" wineboot >/dev/null 2>&1 || true
prefix_done=$(date +%s)

# What cannot run on Windows is not built there (each CMake condition says why): the hidraw
# backend, udev rule and uhid receiver, the Unix-domain bus tests (sim_tests, VirtualBusTest and
# one end-to-end case), the simulator's SIGTERM test, our COM/registry/browser stand-ins (the
# two adapters are built over the real services instead), the fuzz replay and the benchmarks.
echo "windows-test: not built for Windows: the hidraw backend and uhid receiver (Linux's kernel" \
  "HID), the COM/registry/browser stand-ins (both adapters are built over Windows' own" \
  "services instead), the fuzz replay and benchmarks (clang's libFuzzer, Google Benchmark), sim_tests," \
  "VirtualBusTest and one HidDeviceEndToEnd case (they speak the Unix-domain bus themselves) and" \
  "the simulator's SIGTERM test (Windows has no SIGTERM)."
jobs=$(( $(nproc) > 2 ? $(nproc) : 2 ))
status=0
selection=()
[ -z "${QX_WINDOWS_TEST_REGEX:-}" ] || selection=(-R "$QX_WINDOWS_TEST_REGEX")
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" -LE slow "${selection[@]}" || status=1
ctest --test-dir "$build_dir" --output-on-failure -j 8 -L slow "${selection[@]}" || status=1
echo "windows-test ($arch): dependencies $(( deps_done - started )) s, build $(( build_done - deps_done )) s," \
  "wine prefix $(( prefix_done - build_done )) s, tests $(( $(date +%s) - prefix_done )) s"
exit $status
