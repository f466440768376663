/*
 * Matches receiver names, turns deadlines into wait times and descriptions into enumeration
 * entries, and wraps the one bus backend in a HidPlatform.
 */
#include "VirtualBusCommon.h"

#include <cstring>
#include <memory>
#include <vector>

namespace dmGantry {
namespace platform {

namespace {

const char kSuffix[] = ".qxr";

}  // namespace

bool HasReceiverSuffix(const std::string& name) {
    size_t length = std::strlen(kSuffix);
    // The size test comes first so that the subtraction cannot wrap: ".qxr" alone is refused,
    // "a.qxr" accepted.
    return name.size() > length && name.compare(name.size() - length, length, kSuffix) == 0;
}

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    // The cast drops fractions, so 0.9 ms left becomes 0 and a wait given it only polls.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool InterfaceFromDescription(const VirtualBusDescription& description, const std::string& path,
                              HidInterfacePath& out) {
    auto instance = description.values.find("instance");
    // An empty instance id counts as missing; out is left untouched on failure.
    if (instance == description.values.end() || instance->second.empty()) return false;
    out = HidInterfacePath{instance->second, path};
    return true;
}

// Either form's backend over busDirectory, whichever this build has, as the only one.
std::unique_ptr<HidPlatform> CreateVirtualBusPlatform(const std::string& busDirectory) {
    std::vector<std::unique_ptr<HidBackend> > backends;
    backends.push_back(CreateVirtualBusBackend(busDirectory));
    return std::unique_ptr<HidPlatform>(new HidPlatform(std::move(backends)));
}

}  // namespace platform
}  // namespace dmGantry
