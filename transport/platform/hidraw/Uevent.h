// What the hidraw backend reads from sysfs: the HID device's uevent properties, its bus and
// ids, the instance id discovery matches on, and which strings a receiver reports.
#ifndef QX_TRANSPORT_PLATFORM_HIDRAW_UEVENT_H
#define QX_TRANSPORT_PLATFORM_HIDRAW_UEVENT_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace dmGantry {
namespace platform {
namespace hidraw {

using UeventProperties = std::map<std::string, std::string>;

// KEY=VALUE lines as the kernel writes them into a device's uevent file. Lines without '='
// are skipped; a value may be empty and keeps every character after the first '='.
UeventProperties ParseUevent(const std::string& text);

struct HidId {
    uint32_t bus = 0;
    uint16_t vendor = 0;
    uint16_t product = 0;
};

// HID_ID as the HID core prints it, "%04X:%08X:%08X" (bus:vendor:product). False unless it is
// three hexadecimal fields with vendor and product within 16 bits.
bool ParseHidId(const std::string& text, HidId& id);

// HID\VID_vvvv&PID_pppp\<HID device sysfs name>, upper-case hexadecimal.
std::string BuildInstanceId(const HidId& id, const std::string& hidSysname);

const uint32_t BusUsb = 0x03;

// The USB device's string attributes; a missing attribute stays empty.
struct UsbStrings {
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> serial;
};

using HidStrings = UsbStrings;

// A USB receiver reports what its USB device descriptor says (usbParent, when one was found);
// any other HID device only has HID_NAME (product) and HID_UNIQ (serial). Empty values count as
// absent.
HidStrings ChooseStrings(const HidId& id, const UsbStrings* usbParent, const UeventProperties& hid);

}  // namespace hidraw
}  // namespace platform
}  // namespace dmGantry

#endif
