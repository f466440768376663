# Fails if a Windows module imports at load time a DLL that is neither the system's nor one of
# the ALLOWED ones. A browser resolves a plugin's load-time imports from its own search path,
# where the compiler's runtime and Boost are not, so those must be linked in. Run with cmake -P:
#   MODULE   the .dll or .exe
#   ALLOWED  the DLLs besides the system's it may import, separated by '|' (regular
#            expressions, matched case-insensitively against the whole name)
#   OBJDUMP  the cross toolchain's objdump
execute_process(COMMAND ${OBJDUMP} -p ${MODULE} OUTPUT_VARIABLE headers RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} could not read ${MODULE}.")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${headers}")
# What Windows itself provides, as these modules use it.
set(system "kernel32|msvcrt|advapi32|user32|ole32|oleaut32|hid|setupapi|ws2_32|shell32|version")
set(foreign)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^DLL Name: " "" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" lower)
  string(TOLOWER "${ALLOWED}" allowed)
  if(NOT lower MATCHES "^(${system})\\.dll$" AND (NOT ALLOWED OR NOT lower MATCHES "^(${allowed})$"))
    list(APPEND foreign "${dll}")
  endif()
endforeach()
if(foreign)
  string(REPLACE ";" ", " foreign "${foreign}")
  message(FATAL_ERROR "${MODULE} imports ${foreign} at load time, which a browser would look for in its own search path.")
endif()
