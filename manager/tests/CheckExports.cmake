# Fails unless the library's dynamic symbol table defines exactly the factory.
execute_process(COMMAND nm -D --defined-only -C ${LIBRARY}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm could not read ${LIBRARY}.")
endif()
string(STRIP "${symbols}" symbols)
string(REGEX REPLACE "^[0-9a-fA-F]+ [A-Za-z] " "" symbol "${symbols}")
if(NOT symbol STREQUAL
   "dmGantry::DeviceManagerFactory::CreateDeviceManager(dmGantry::DeviceLifecycleObserver*)")
  message(FATAL_ERROR "The device library exports more or other than the factory:\n${symbols}")
endif()
