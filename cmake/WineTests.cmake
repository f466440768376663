# qx_add_wine_gtest(<target> SOURCES ... LIBS ... [DIRECTORY dir]): a GoogleTest program of the
# Windows build that drives the platform's services under wine: COM, regsvr32, the registry and
# the loader. All such programs share the prefix's registry (they register the COM server and
# write the installation value), so they hold one resource lock and run one at a time. Tests
# are listed when ctest runs, not at build time, so building needs no wine. DIRECTORY puts the
# program beside the modules it loads. Like every Windows module it carries the C++ runtime and
# Boost inside (cmake/WindowsBuild.cmake), so a driver run against an installed copy needs no
# library path that could also feed the installed modules.
function(qx_add_wine_gtest target)
  if(NOT QX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DIRECTORY" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  if(ARG_DIRECTORY AND NOT CMAKE_RUNTIME_OUTPUT_DIRECTORY)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ARG_DIRECTORY})
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "wine" RESOURCE_LOCK wine-registry TIMEOUT 180)
endfunction()
