// The present HID interfaces as SetupAPI lists them under the HID device interface class:
// each one's device instance id (HID\VID_xxxx&PID_xxxx\...) and device path. Owner thread.
#ifndef QX_TRANSPORT_PLATFORM_WINDOWS_WIN_HID_ENUMERATION_H
#define QX_TRANSPORT_PLATFORM_WINDOWS_WIN_HID_ENUMERATION_H

#include <vector>

#include "HidPlatform.h"

namespace dmGantry {
namespace platform {
namespace windows {

// Appends one entry per present interface. An interface whose details or instance id cannot
// be read is left out; a failure to list the class at all appends nothing.
void EnumerateHidInterfaces(std::vector<HidInterfacePath>& out);

}  // namespace windows
}  // namespace platform
}  // namespace dmGantry

#endif
