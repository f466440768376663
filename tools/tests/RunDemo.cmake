# Runs `qxlink demo` and checks it succeeded and shows the sample caches stored on the receiver.
# cmake -DQXLINK=<path> [-DEMULATOR=<wine, for a Windows build>] -P RunDemo.cmake
execute_process(COMMAND ${EMULATOR} ${QXLINK} demo RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}")
message("${err}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "qxlink demo exited with ${status}.")
endif()
foreach(expected
    "Sent 20, refused 0, failed 0."
    "The receiver now holds 20 waypoints"
    "\nGC8VQ1A  "        # a traditional cache
    "\nGC8FND3  "        # the found one
    "\nGC9LNG0  "        # the long multi
    "\nPK9B2K7  ")       # a plain waypoint
  string(FIND "${out}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "qxlink demo did not print \"${expected}\".")
  endif()
endforeach()
