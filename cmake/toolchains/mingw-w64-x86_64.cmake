# Cross-compiles for 64-bit Windows with Debian's mingw-w64, posix thread flavour (its
# libstdc++ has std::thread and std::mutex), and runs what it builds under wine.
#
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake \
#     -DQX_WINDOWS_DEPS="$(scripts/windows-deps.sh | tail -n 1)"
#
# QX_WINDOWS_DEPS is the prefix holding the Windows builds of ICU, Boost, GoogleTest, pugixml
# and CLI11; without the cache variable the environment variable of the same name is used.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QX_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QX_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QX_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${QX_MINGW_HOST}-windres)

if(NOT QX_WINDOWS_DEPS AND DEFINED ENV{QX_WINDOWS_DEPS})
  set(QX_WINDOWS_DEPS "$ENV{QX_WINDOWS_DEPS}")
endif()
set(QX_WINDOWS_DEPS "${QX_WINDOWS_DEPS}" CACHE PATH
  "Prefix of the Windows builds of the dependencies (printed by scripts/windows-deps.sh)")
# try_compile projects read this file again; they need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QX_WINDOWS_DEPS)

# Only the Windows prefixes: a Linux header or library found by accident would build and then
# fail at load time.
set(CMAKE_FIND_ROOT_PATH /usr/${QX_MINGW_HOST} ${QX_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The 64-bit loader itself: Debian's `wine` wrapper prints a hint about the missing 32-bit
# loader on every run unless WINEDEBUG silences everything.
find_program(QX_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(QX_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QX_WINE64})
endif()

