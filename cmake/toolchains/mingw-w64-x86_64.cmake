# Cross-compiles for 64-bit Windows (x64 browsers, qxlink, qxlinkd); see mingw-w64.cmake.
#
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake \
#     -DQX_WINDOWS_DEPS="$(scripts/windows-deps.sh x86_64 | tail -n 1)"
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
