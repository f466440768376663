/*
 * Turns the text the kernel publishes about a HID device into ids and strings. ParseUevent splits
 * the text into a map, ParseHidId reads the bus, vendor and product from one value, and that id
 * steers both BuildInstanceId and ChooseStrings. No state is kept between calls. Malformed ids are
 * reported by a false return, and missing strings by an absent optional.
 */
#include "Uevent.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace dmGantry {
namespace platform {
namespace hidraw {

UeventProperties ParseUevent(const std::string& text) {
    UeventProperties properties;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string::size_type equals = line.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        properties[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return properties;
}

namespace {

// Leading zeros are accepted because the limit applies to the number and not to its digits:
// "00002E4C" gives 0x2E4C and passes 0xFFFF, "00012E4C" gives 0x12E4C and fails. Eight digits at
// most keep the sum within 32 bits, so it cannot overflow.
bool ParseHexField(const std::string& field, uint64_t limit, uint64_t& value) {
    if (field.empty() || field.size() > 8) return false;
    value = 0;
    for (char c : field) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        value = value * 16 + static_cast<uint64_t>(digit);
    }
    return value <= limit;
}

std::optional<std::string> NonEmpty(const std::optional<std::string>& value) {
    if (value && !value->empty()) return value;
    return std::nullopt;
}

std::optional<std::string> Property(const UeventProperties& properties, const char* key) {
    const auto found = properties.find(key);
    if (found == properties.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

}  // namespace

bool ParseHidId(const std::string& text, HidId& id) {
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    // The piece after the last colon is stored too, so two colons give three fields. A doubled
    // colon gives an empty field, which ParseHexField refuses.
    for (;;) {
        const std::string::size_type colon = text.find(':', start);
        fields.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (fields.size() != 3) return false;
    uint64_t bus, vendor, product;
    if (!ParseHexField(fields[0], 0xFFFF, bus) || !ParseHexField(fields[1], 0xFFFF, vendor) ||
        !ParseHexField(fields[2], 0xFFFF, product)) {
        return false;
    }
    // Written only after all three fields have passed, so a failed parse leaves the caller's id as
    // it was.
    id.bus = static_cast<uint32_t>(bus);
    id.vendor = static_cast<uint16_t>(vendor);
    id.product = static_cast<uint16_t>(product);
    return true;
}

std::string BuildInstanceId(const HidId& id, const std::string& hidSysname) {
    char ids[32];
    // Both ids are 16 bits wide and padded to four digits, so the text is 17 characters long and
    // fits the buffer.
    std::snprintf(ids, sizeof ids, "VID_%04X&PID_%04X", static_cast<unsigned>(id.vendor),
                  static_cast<unsigned>(id.product));
    return std::string("HID\\") + ids + "\\" + hidSysname;
}

HidStrings ChooseStrings(const HidId& id, const UsbStrings* usbParent, const UeventProperties& hid) {
    HidStrings strings;
    // Only a device on the USB bus takes its USB ancestor's strings: a Bluetooth device behind
    // a USB adapter also has a USB ancestor, and that one is the adapter.
    if (id.bus == BusUsb && usbParent != nullptr) {
        strings.manufacturer = NonEmpty(usbParent->manufacturer);
        strings.product = NonEmpty(usbParent->product);
        strings.serial = NonEmpty(usbParent->serial);
        // Returns even when some USB strings are absent, so one result never mixes USB and HID
        // sources.
        return strings;
    }
    strings.product = Property(hid, "HID_NAME");
    strings.serial = Property(hid, "HID_UNIQ");
    return strings;
}

}  // namespace hidraw
}  // namespace platform
}  // namespace dmGantry
