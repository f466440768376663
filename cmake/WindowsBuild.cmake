# The Windows build (cross-compiled with cmake/toolchains/mingw-w64-x86_64.cmake or
# mingw-w64-i686.cmake).
#
# Every program and DLL lands in one directory, bin/, together with the DLLs they load (ICU
# and libarchive), so that directory runs as it is under wine or on Windows.
#
# The compiler's runtime (libstdc++, libgcc, winpthread) and Boost are linked into each
# module: a browser resolves a plugin's load-time imports from its own search path, never
# from the plugin's folder, so a module may import only the system's DLLs and what it
# loads itself by full path.
#
# Except libgcc on 32-bit Windows: there exceptions unwind by DWARF-2 tables, which each copy
# of libgcc keeps a registry of, so one thrown in dmGantry.dll (the device library's contract
# errors) could never reach a handler in an adapter with a copy of its own. All 32-bit modules
# share libgcc_s_dw2-1.dll (and the winpthread DLL it imports), installed beside them. The one
# module a browser loads by plain LoadLibrary, npqxplugin.dll, is a loader that links libgcc
# statically and loads the rest of the plugin with the altered search order
# (netscape_adapter/windows/npqxplugin.cpp).
set(Boost_USE_STATIC_LIBS ON)
set(QX_SHARED_RUNTIME_DLLS)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
  add_link_options(-static-libstdc++ -shared-libgcc)
  foreach(dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
      OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
      message(FATAL_ERROR "The compiler's runtime library ${dll} was not found.")
    endif()
    list(APPEND QX_SHARED_RUNTIME_DLLS "${found}")
  endforeach()
  # The exports a browser or regsvr32 calls are __stdcall, named NP_Initialize@4 in the
  # objects; the .def files name them as callers look them up, and ld links the two.
  add_link_options(LINKER:--enable-stdcall-fixup)
else()
  add_link_options(-static)
endif()

# qx_link_compiler_runtime_statically(target): the compiler's whole runtime linked into `target`,
# even on 32-bit Windows, for a module that must import nothing but Windows' DLLs (and so must
# throw nothing to another module).
function(qx_link_compiler_runtime_statically target)
  get_target_property(options ${target} LINK_OPTIONS)
  if(NOT options)
    set(options)
  endif()
  list(REMOVE_ITEM options -shared-libgcc)
  list(APPEND options -static)
  set_target_properties(${target} PROPERTIES LINK_OPTIONS "${options}")
endfunction()

# A new dependency prefix (new versions, or a changed windows-deps.sh) must not leave the
# packages found in the old one cached: forget every cached path that points into it.
if(DEFINED QX_WINDOWS_DEPS_CONFIGURED AND NOT QX_WINDOWS_DEPS_CONFIGURED STREQUAL QX_WINDOWS_DEPS)
  get_cmake_property(qx_cached CACHE_VARIABLES)
  foreach(qx_variable IN LISTS qx_cached)
    get_property(qx_value CACHE ${qx_variable} PROPERTY VALUE)
    string(FIND "${qx_value}" "${QX_WINDOWS_DEPS_CONFIGURED}" qx_at)
    if(qx_at EQUAL 0 AND NOT qx_variable STREQUAL "QX_WINDOWS_DEPS_CONFIGURED")
      unset(${qx_variable} CACHE)
    endif()
  endforeach()
endif()
set(QX_WINDOWS_DEPS_CONFIGURED "${QX_WINDOWS_DEPS}" CACHE INTERNAL "The prefix the cached packages were found in")

# Google Benchmark is not among the Windows dependencies.
set(QX_BUILD_BENCHMARKS OFF CACHE BOOL "Build the benchmarks")

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# Windows 7 and later: CancelIoEx and the SetupAPI calls the HID backend makes.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 NOMINMAX WIN32_LEAN_AND_MEAN)
# The C99 printf family (%zu and friends), as on Linux, instead of the old Microsoft one.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)
# gmtime_r and localtime_r, which mingw-w64's <time.h> offers on request.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS=200112L)
# mingw-w64's g++ 12 crashes (internal compiler error in gimplify_expr) while checking
# Boost.Thread's invoke() overloads for a member function; without trailing result types
# Boost.Thread uses its older invoke, which it does not trip over.
add_compile_definitions(BOOST_NO_CXX11_TRAILING_RESULT_TYPES)

if(NOT QX_WINDOWS_DEPS OR NOT IS_DIRECTORY "${QX_WINDOWS_DEPS}/bin")
  message(FATAL_ERROR "QX_WINDOWS_DEPS must name the prefix scripts/windows-deps.sh prints.")
endif()
file(GLOB qx_dependency_dlls "${QX_WINDOWS_DEPS}/bin/*.dll")
# ICU's test, tool-utility and stream-I/O DLLs serve only its own tools.
list(FILTER qx_dependency_dlls EXCLUDE REGEX "/icu(test|tu|io)[0-9]+\\.dll$")
list(APPEND qx_dependency_dlls ${QX_SHARED_RUNTIME_DLLS})
file(COPY ${qx_dependency_dlls} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
install(FILES ${qx_dependency_dlls} DESTINATION bin)
