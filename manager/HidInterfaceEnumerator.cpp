#include "HidInterfaceEnumerator.h"

#include <utility>

namespace dmGantry {

HidInterfaceEnumerator::HidInterfaceEnumerator(platform::HidPlatform& platform)
    : nextMemberIndex_(0), exhausted_(false) {
    platform.Enumerate(interfaces_);
}

HidInterfaceEnumerator::HidInterfaceEnumerator(std::vector<platform::HidInterfacePath> interfaces)
    : interfaces_(std::move(interfaces)), nextMemberIndex_(0), exhausted_(false) {}

HidInterfaceEnumerator::~HidInterfaceEnumerator() = default;

bool HidInterfaceEnumerator::Next(HidInterfaceInfo& info) {
    info.instanceId.remove();
    info.devicePath.remove();
    while (!exhausted_) {
        if (nextMemberIndex_ >= interfaces_.size()) {
            exhausted_ = true;
            break;
        }
        const platform::HidInterfacePath& entry = interfaces_[nextMemberIndex_++];
        if (entry.instanceId.size() >= InstanceIdCapacity || entry.instanceId.empty() ||
            entry.devicePath.empty())
            continue;
        info.instanceId = icu::UnicodeString::fromUTF8(entry.instanceId);
        info.devicePath = icu::UnicodeString::fromUTF8(entry.devicePath);
        return true;
    }
    return false;
}

}  // namespace dmGantry
