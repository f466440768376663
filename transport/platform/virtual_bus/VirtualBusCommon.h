// What the library's two forms of the virtual bus (VirtualBusBackend.cpp over Unix-domain
// sockets, VirtualBusTcpBackend.cpp over loopback TCP) share above their sockets: the hellos,
// the receiver files' names and the enumeration entry a description gives.
//
// Threads: plain functions and constants, callable from any thread.
#ifndef QX_TRANSPORT_PLATFORM_VIRTUAL_BUS_VIRTUAL_BUS_COMMON_H
#define QX_TRANSPORT_PLATFORM_VIRTUAL_BUS_VIRTUAL_BUS_COMMON_H

#include <chrono>
#include <string>

#include "HidPlatform.h"
#include "VirtualBus.h"

namespace dmGantry {
namespace platform {

// The hellos a connection opens with, each answered by the receiver's description.
constexpr const char* kVirtualBusHelloControl = "QXVBUS/1 CONTROL";
constexpr const char* kVirtualBusHelloStream = "QXVBUS/1 STREAM";
constexpr const char* kVirtualBusHelloProbe = "QXVBUS/1 PROBE";

// Whether a name (or a path) ends in the receivers' suffix ".qxr", with something before it.
bool HasReceiverSuffix(const std::string& name);

// The milliseconds left until a deadline, never negative.
int RemainingMs(std::chrono::steady_clock::time_point deadline);

// The enumeration entry for the receiver at path; false when its description names no
// instance id.
bool InterfaceFromDescription(const VirtualBusDescription& description, const std::string& path,
                              HidInterfacePath& out);

}  // namespace platform
}  // namespace dmGantry

#endif
