// Real receivers on Linux: HID interfaces found through libudev (subsystem hidraw) and driven
// through their /dev/hidrawN nodes.
#ifndef QX_TRANSPORT_PLATFORM_HIDRAW_HIDRAW_BACKEND_H
#define QX_TRANSPORT_PLATFORM_HIDRAW_HIDRAW_BACKEND_H

#include <memory>

#include "HidPlatform.h"

namespace dmGantry {
namespace platform {

// The hidraw backend. Enumeration lists every hidraw node whose HID parent has a valid HID_ID;
// discovery picks the receivers from the instance ids. Device changes come from a udev monitor
// that only calls the callback.
std::unique_ptr<HidBackend> CreateHidrawBackend();

}  // namespace platform
}  // namespace dmGantry

#endif
