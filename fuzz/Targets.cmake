# The code under fuzzing, built from the project's own sources into libraries of this folder,
# and the list of targets. Included by both builds of fuzz/CMakeLists.txt, so the libFuzzer
# programs and the regression replay run exactly the same target code.
#
# The protocol library takes RecordingQueuedWriter.cpp in place of the real queued writer (its
# worker paces sends 250 ms apart); nothing else is replaced.
set(QX_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

find_package(Boost 1.74 REQUIRED COMPONENTS thread chrono date_time)
find_package(pugixml REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)

add_library(qx_fuzz_foundations STATIC
  ${QX_ROOT}/foundations/ByteString.cpp
  ${QX_ROOT}/foundations/Checksum.cpp
  ${QX_ROOT}/foundations/FormattedMessage.cpp)
target_include_directories(qx_fuzz_foundations PUBLIC
  ${QX_ROOT}/foundations ${QX_ROOT}/include ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qx_fuzz_foundations PUBLIC ICU::uc ICU::i18n Boost::headers)

add_library(qx_fuzz_frame STATIC ${QX_ROOT}/strata/Frame.cpp ${QX_ROOT}/strata/MessageIds.cpp)
target_include_directories(qx_fuzz_frame PUBLIC ${QX_ROOT}/strata)
target_link_libraries(qx_fuzz_frame PUBLIC qx_fuzz_foundations)

add_library(qx_fuzz_protocol STATIC
  ${QX_ROOT}/strata/FirmwareVersion.cpp
  ${QX_ROOT}/strata/Requests.cpp
  ${QX_ROOT}/strata/StrataParser.cpp
  ${QX_ROOT}/device/StrataWaypoint.cpp
  ${QX_ROOT}/device/TransferObserverRegistry.cpp
  ${QX_ROOT}/device/VerdictLedger.cpp
  ${QX_ROOT}/transport/WriteRequest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RecordingQueuedWriter.cpp)
target_include_directories(qx_fuzz_protocol PUBLIC ${QX_ROOT}/device ${QX_ROOT}/transport)
target_link_libraries(qx_fuzz_protocol PUBLIC qx_fuzz_frame Boost::thread Boost::chrono Threads::Threads)

add_library(qx_fuzz_text STATIC ${QX_ROOT}/plugin_core/TextCleaning.cpp)
include(${QX_ROOT}/plugin_core/TextCleaningEntities.cmake)
qx_add_entity_table(qx_fuzz_text)
target_include_directories(qx_fuzz_text PUBLIC ${QX_ROOT}/plugin_core)
target_link_libraries(qx_fuzz_text PUBLIC qx_fuzz_foundations)

add_library(qx_fuzz_gpx STATIC ${QX_ROOT}/tools/gpx/GpxReader.cpp ${QX_ROOT}/tools/gpx/GpxItems.cpp
  ${QX_ROOT}/tools/gpx/GpxWriter.cpp)
target_include_directories(qx_fuzz_gpx PUBLIC ${QX_ROOT}/tools/gpx ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qx_fuzz_gpx PUBLIC ICU::uc PRIVATE pugixml::pugixml)

add_library(qx_fuzz_firmware STATIC ${QX_ROOT}/sim/Firmware.cpp ${QX_ROOT}/sim/ReceiverFraming.cpp)
target_include_directories(qx_fuzz_firmware PUBLIC ${QX_ROOT}/sim)
target_link_libraries(qx_fuzz_firmware PUBLIC qx_fuzz_frame Boost::thread Boost::chrono Threads::Threads)

add_library(qx_fuzz_registry STATIC
  ${QX_ROOT}/standins/registry/Registry.cpp
  ${QX_ROOT}/standins/com/Registrar.cpp
  ${QX_ROOT}/standins/com/ComRuntime.cpp)
target_include_directories(qx_fuzz_registry PUBLIC ${QX_ROOT}/standins ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qx_fuzz_registry PUBLIC ${CMAKE_DL_LIBS})

# The Netscape plugin's scriptable peer over the plugin core, without a device library to load:
# the target installs in-process bindings of its own.
add_library(qx_fuzz_netscape STATIC
  ${QX_ROOT}/netscape_adapter/nsVantrelQXExchange.cpp
  ${QX_ROOT}/netscape_adapter/BrowserFunctions.cpp
  ${QX_ROOT}/netscape_adapter/LazyDeviceLibrary.cpp
  ${QX_ROOT}/netscape_adapter/LazyDeviceLibraryPosix.cpp
  ${QX_ROOT}/netscape_adapter/TextLibraryPosix.cpp
  ${QX_ROOT}/netscape_adapter/Installation.cpp
  ${QX_ROOT}/netscape_adapter/InstallationPlatformPosix.cpp
  ${QX_ROOT}/platform_registry/RegistryKeyStandin.cpp
  ${QX_ROOT}/plugin_core/DeviceInterface.cpp
  ${QX_ROOT}/plugin_core/DeviceLibrary.cpp
  ${QX_ROOT}/plugin_core/FailureKinds.cpp
  ${QX_ROOT}/plugin_core/GeocacheRecords.cpp
  ${QX_ROOT}/plugin_core/Latin1Transliteration.cpp
  ${QX_ROOT}/plugin_core/PluginDeviceObserver.cpp
  ${QX_ROOT}/plugin_core/PluginTransferObserver.cpp
  ${QX_ROOT}/plugin_core/TransactionStateManager.cpp)
target_include_directories(qx_fuzz_netscape PUBLIC ${QX_ROOT}/netscape_adapter
  ${QX_ROOT}/platform_registry)
target_link_libraries(qx_fuzz_netscape PUBLIC
  qx_fuzz_text qx_fuzz_registry Boost::thread Boost::chrono Threads::Threads)

# qxlinkd's decoding of page messages, and the judging of who may connect with the approved-sites
# file it reads.
add_library(qx_fuzz_bridge_protocol STATIC ${QX_ROOT}/bridge/Protocol.cpp)
target_include_directories(qx_fuzz_bridge_protocol PUBLIC ${QX_ROOT}/bridge ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qx_fuzz_bridge_protocol PUBLIC nlohmann_json::nlohmann_json)

add_library(qx_fuzz_bridge_sites STATIC ${QX_ROOT}/bridge/ApprovedSites.cpp ${QX_ROOT}/bridge/ApprovedSitesPosix.cpp
  ${QX_ROOT}/bridge/SitePolicy.cpp)
target_include_directories(qx_fuzz_bridge_sites PUBLIC ${QX_ROOT}/bridge ${QX_ROOT}/foundations ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qx_fuzz_bridge_sites PUBLIC Boost::headers)

# name, source, library: one libFuzzer program fuzz_<name> each, seeds in corpus/<name>,
# regression inputs in regression/<name>.
set(QX_FUZZ_TARGETS
  parser_stream    targets/ParserStream.cpp    qx_fuzz_protocol
  received_waypoint targets/ReceivedWaypoint.cpp qx_fuzz_protocol
  validate_frame   targets/ValidateFrame.cpp   qx_fuzz_frame
  clean_markup     targets/CleanMarkup.cpp     qx_fuzz_text
  gpx_reader       targets/GpxReader.cpp       qx_fuzz_gpx
  sim_firmware     targets/SimFirmware.cpp     qx_fuzz_firmware
  registry_file    targets/RegistryFile.cpp    qx_fuzz_registry
  registrar_script targets/RegistrarScript.cpp qx_fuzz_registry
  netscape_strings targets/NetscapeStrings.cpp qx_fuzz_netscape
  bridge_message   targets/BridgeMessage.cpp   qx_fuzz_bridge_protocol
  bridge_site_policy targets/BridgeSitePolicy.cpp qx_fuzz_bridge_sites
  bridge_sites_file targets/BridgeSitesFile.cpp qx_fuzz_bridge_sites)
