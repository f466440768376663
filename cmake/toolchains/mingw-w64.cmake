# What both Windows toolchain files share (each sets CMAKE_SYSTEM_PROCESSOR, x86_64 or i686,
# and includes this): Debian's mingw-w64, posix thread flavour (its libstdc++ has std::thread
# and std::mutex), running what it builds under wine.
#
# QX_WINDOWS_DEPS is the prefix holding that architecture's Windows builds of ICU, Boost,
# GoogleTest, pugixml, CLI11 and libarchive; without the cache variable the environment
# variable of the same name is used.
set(CMAKE_SYSTEM_NAME Windows)

set(QX_MINGW_HOST ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)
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

# The loader itself rather than Debian's `wine` wrapper, which prints a hint about a missing
# 32-bit loader on every run unless WINEDEBUG silences everything. A 32-bit program needs
# the 32-bit loader (wine32); it runs in the same 64-bit prefix (WoW64).
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
  find_program(QX_WINE_LOADER NAMES wine PATHS /usr/lib/wine NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
else()
  find_program(QX_WINE_LOADER NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
endif()
if(QX_WINE_LOADER)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QX_WINE_LOADER})
endif()

