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

# qx_add_wine_user_locale_runs(<target> <test> <name>): runs the one test <test> of a wine
# GoogleTest program once more under each user locale whose numbers differ from the invariant
# one (de-DE and fr-FR: a comma before the fraction), as ctest tests <name>.<locale>. The
# locales are compiled into the build directory once (glibc's LOCPATH), so the machine's own
# locale configuration stays as it is; wine takes the user locale from LC_ALL, and
# QX_EXPECTED_USER_LOCALE names the one the test must find itself running under.
function(qx_add_wine_user_locale_runs target test name)
  find_program(QX_LOCALEDEF localedef)
  if(NOT TARGET ${target} OR NOT QX_LOCALEDEF)
    return()
  endif()
  set(qx_locales ${PROJECT_BINARY_DIR}/wine-user-locales)
  get_property(qx_compiled GLOBAL PROPERTY QX_WINE_USER_LOCALES_COMPILED)
  if(NOT qx_compiled)
    set_property(GLOBAL PROPERTY QX_WINE_USER_LOCALES_COMPILED TRUE)
    add_test(NAME WineUserLocalesCompiled
      COMMAND sh -c "mkdir -p '${qx_locales}' && ${QX_LOCALEDEF} -i de_DE -f UTF-8 '${qx_locales}/de_DE.UTF-8' && ${QX_LOCALEDEF} -i fr_FR -f UTF-8 '${qx_locales}/fr_FR.UTF-8'")
    set_tests_properties(WineUserLocalesCompiled PROPERTIES
      FIXTURES_SETUP qx_user_locales LABELS wine)
  endif()
  foreach(qx_locale de-DE fr-FR)
    string(REPLACE "-" "_" qx_unix_locale "${qx_locale}")
    add_test(NAME ${name}.${qx_locale} COMMAND ${target} --gtest_filter=${test})
    set_tests_properties(${name}.${qx_locale} PROPERTIES
      ENVIRONMENT "LOCPATH=${qx_locales};LC_ALL=${qx_unix_locale}.UTF-8;QX_EXPECTED_USER_LOCALE=${qx_locale}"
      FIXTURES_REQUIRED qx_user_locales LABELS wine RESOURCE_LOCK wine-registry TIMEOUT 180)
  endforeach()
endfunction()
