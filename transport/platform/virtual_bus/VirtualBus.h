// The virtual bus backend: simulated receivers, one Unix-domain SOCK_SEQPACKET socket per
// receiver in a bus directory (docs/virtual-bus.md). Found, opened and driven exactly like real
// receivers, through the platform seam.
#ifndef QX_TRANSPORT_PLATFORM_VIRTUAL_BUS_VIRTUAL_BUS_H
#define QX_TRANSPORT_PLATFORM_VIRTUAL_BUS_VIRTUAL_BUS_H

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "HidPlatform.h"

namespace dmGantry {
namespace platform {

// The environment variable naming the bus directory of the process's platform.
constexpr const char* kVirtualBusVariable = "QX_VIRTUAL_BUS";

// How long the library waits for a receiver's description or its answer to BUFFERS.
constexpr int kVirtualBusHandshakeTimeoutMs = 1000;

// A receiver's answer to a hello, parsed. Returns false when the datagram is not a description
// (its first line is not "QXVBUS/1 OK").
struct VirtualBusDescription {
    std::map<std::string, std::string> values;  // every key=value line after the first
    bool Has(const std::string& key) const { return values.count(key) != 0; }
};
bool ParseVirtualBusDescription(const char* data, size_t size, VirtualBusDescription& out);

// A backend over one bus directory. The directory need not exist yet: enumeration then finds
// nothing and watching is not possible.
std::unique_ptr<HidBackend> CreateVirtualBusBackend(const std::string& busDirectory);

// A platform with the virtual bus over busDirectory as its only backend.
std::unique_ptr<HidPlatform> CreateVirtualBusPlatform(const std::string& busDirectory);

}  // namespace platform
}  // namespace dmGantry

#endif
