// Yields the present HID interfaces one at a time for one discovery pass. Owner thread only.
#ifndef QX_MANAGER_HID_INTERFACE_ENUMERATOR_H
#define QX_MANAGER_HID_INTERFACE_ENUMERATOR_H

#include <cstddef>
#include <vector>

#include "HidInterfaceInfo.h"
#include "HidPlatform.h"

namespace dmGantry {

class InterfaceEnumerator {
public:
    virtual ~InterfaceEnumerator() = default;
    // Clears the record, then fills it with the next usable interface; false when there is none.
    virtual bool Next(HidInterfaceInfo& info) = 0;
};

// Over a list of (instance id, device path) pairs as the platform seam gives them, UTF-8.
class HidInterfaceEnumerator : public InterfaceEnumerator {
public:
    // Instance ids this long or longer are skipped, as the system's instance-id buffer cannot
    // hold them.
    static constexpr size_t InstanceIdCapacity = 200;

    explicit HidInterfaceEnumerator(platform::HidPlatform& platform);
    explicit HidInterfaceEnumerator(std::vector<platform::HidInterfacePath> interfaces);
    ~HidInterfaceEnumerator() override;

    bool Next(HidInterfaceInfo& info) override;

private:
    std::vector<platform::HidInterfacePath> interfaces_;
    size_t nextMemberIndex_;
    bool exhausted_;
};

}  // namespace dmGantry

#endif
