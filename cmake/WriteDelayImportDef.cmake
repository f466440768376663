# Writes the module-definition file dlltool makes a delay-load import library from: every
# function a DLL exports. Run with cmake -P:
#   DLL      the DLL
#   DEF      the .def file to write
#   OBJDUMP  the cross toolchain's objdump
# A delayed import binds functions only: the first call goes through a thunk that loads the DLL.
# Data (the C++ vtables, type information and their names, all _ZT...) read through such an
# import would read the thunk instead, so it is left out; a module that reads ICU's data must
# define the import pointer itself and set it once the DLL is bound, and an unmet one is a link
# error rather than a wrong address at run time.
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE headers RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} could not read ${DLL}.")
endif()
string(FIND "${headers}" "[Ordinal/Name Pointer] Table" at)
if(at LESS 0)
  message(FATAL_ERROR "${DLL} exports nothing.")
endif()
string(SUBSTRING "${headers}" ${at} -1 table)
string(REGEX MATCHALL "\n\t\\[ *[0-9]+\\] [^\n]+" entries "${table}")
get_filename_component(name "${DLL}" NAME)
set(def "LIBRARY \"${name}\"\nEXPORTS\n")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^\n\t\\[ *[0-9]+\\] " "" symbol "${entry}")
  string(STRIP "${symbol}" symbol)
  if(NOT symbol MATCHES "^_ZT")
    string(APPEND def "${symbol}\n")
  endif()
endforeach()
file(WRITE "${DEF}" "${def}")
