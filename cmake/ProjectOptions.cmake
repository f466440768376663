# Build-wide options: warnings, sanitizers and the USB ids of QX receivers.

option(QX_WERROR "Treat compiler warnings as errors" OFF)
set(QX_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, 'address,undefined' or 'thread'")
set(QX_RECEIVER_VENDOR_ID "0x2E4C" CACHE STRING "USB vendor id under which QX receivers enumerate")
set(QX_RECEIVER_PRODUCT_ID "0x0A51" CACHE STRING "USB product id under which QX receivers enumerate")

add_compile_options(-Wall -Wextra)
if(QX_WERROR)
  add_compile_options(-Werror)
endif()

if(QX_SANITIZE)
  add_compile_options(-fsanitize=${QX_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QX_SANITIZE})
endif()

add_compile_definitions(
  QX_RECEIVER_VENDOR_ID=${QX_RECEIVER_VENDOR_ID}
  QX_RECEIVER_PRODUCT_ID=${QX_RECEIVER_PRODUCT_ID}
  BOOST_THREAD_VERSION=4)

# qx_add_gtest(<target> SOURCES <files...> LIBS <libs...> [LABELS <labels...>])
# One test executable per folder; each test case is its own ctest entry.
function(qx_add_gtest target)
  if(NOT QX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(labels unit)
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()
  # A cross build lists its tests when ctest runs (under the emulator, in the test
  # environment) rather than while building.
  if(CMAKE_CROSSCOMPILING)
    set(discovery_mode PRE_TEST)
  else()
    set(discovery_mode POST_BUILD)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE ${discovery_mode}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()
