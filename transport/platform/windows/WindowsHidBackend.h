// Real receivers on Windows: HID interfaces listed by SetupAPI and driven through the HID class
// driver with overlapped file I/O. Device changes need no watch of the backend's own: the
// system broadcasts them to the device manager's hidden top-level window.
#ifndef QX_TRANSPORT_PLATFORM_WINDOWS_WINDOWS_HID_BACKEND_H
#define QX_TRANSPORT_PLATFORM_WINDOWS_WINDOWS_HID_BACKEND_H

#include <memory>

#include "HidPlatform.h"

namespace dmGantry {
namespace platform {

std::unique_ptr<HidBackend> CreateWindowsHidBackend();

}  // namespace platform
}  // namespace dmGantry

#endif
