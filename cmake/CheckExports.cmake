# Fails unless a shared library's dynamic symbol table defines exactly the expected symbols
# (demangled names): anything more could bind a host's or another module's symbols to ours.
# Run with cmake -P and:
#   LIBRARY          the library file
#   EXPECTED         the expected names, separated by '|'
#   WHAT             how the failure names the library ("The device library")
#   FORBIDDEN_NEEDED optional: a library it must not depend on at load time
#   OBJDUMP          optional: the objdump that reads the library (a Windows DLL needs the
#                    cross toolchain's); a .dll is read from its export table
if(NOT OBJDUMP)
  set(OBJDUMP objdump)
endif()
set(names)
if(LIBRARY MATCHES "\\.dll$")
  # The export name table lists "[ordinal] name" lines; the names are mangled.
  execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE headers RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} could not read ${LIBRARY}.")
  endif()
  set(symbols "")
  if(headers MATCHES "\\[Ordinal/Name Pointer\\] Table\n(([ \t]+\\[ *[0-9]+\\] [^\n]+\n)*)")
    # The names without their "[ordinal]" first: a bracket in a list element would stop CMake
    # from splitting the list there.
    string(REGEX REPLACE "[ \t]*\\[ *[0-9]+\\] " "" table "${CMAKE_MATCH_1}")
    string(STRIP "${table}" table)
    string(REPLACE "\n" ";" entries "${table}")
    foreach(mangled IN LISTS entries)
      execute_process(COMMAND c++filt ${mangled} OUTPUT_VARIABLE name OUTPUT_STRIP_TRAILING_WHITESPACE)
      list(APPEND names "${name}")
      string(APPEND symbols "${name}\n")
    endforeach()
  endif()
else()
  execute_process(COMMAND nm -D --defined-only -C ${LIBRARY}
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm could not read ${LIBRARY}.")
  endif()
  string(REGEX MATCHALL "[A-Za-z] [^\n]+" entries "${symbols}")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^[A-Za-z] " "" name "${entry}")
    list(APPEND names "${name}")
  endforeach()
endif()
list(SORT names)
string(REPLACE "|" ";" expected "${EXPECTED}")
list(SORT expected)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "${WHAT} exports more or other than it should:\n${symbols}")
endif()

if(FORBIDDEN_NEEDED)
  execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE headers RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} could not read ${LIBRARY}.")
  endif()
  if(headers MATCHES "(NEEDED +|DLL Name: )${FORBIDDEN_NEEDED}")
    message(FATAL_ERROR "${WHAT} depends on ${FORBIDDEN_NEEDED} at load time instead of loading it on first use.")
  endif()
endif()
