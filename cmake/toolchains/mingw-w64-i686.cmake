# Cross-compiles for 32-bit Windows: the tabs of Internet Explorer 10/11 (unless Enhanced
# Protected Mode is on) and most Netscape-API browsers are 32-bit processes, which load only
# 32-bit plugins. See mingw-w64.cmake.
#
#   cmake -S . -B build-windows-i686 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-i686.cmake \
#     -DQX_WINDOWS_DEPS="$(scripts/windows-deps.sh i686 | tail -n 1)"
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
