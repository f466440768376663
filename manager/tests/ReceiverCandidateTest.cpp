/*
 * Checks the two steps that decide whether a device is a receiver: matching vendor and product in
 * an instance id, and listing the interfaces whose ids are matched. The id tests build their text
 * from ReceiverVendorId and ReceiverProductId, so they follow those constants, and vary case,
 * padding and surroundings. The enumerator test feeds UTF-8 pairs through the constructor and
 * reads them back as UnicodeString through Next.
 */
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "HidInterfaceEnumerator.h"
#include "ReceiverCandidate.h"
#include "ReceiverIds.h"

namespace dmGantry {
namespace {

// The default format pads to four uppercase digits, so Pair(1, 1) gives "VID_0001&PID_0001";
// passing "VID_%X&PID_%X" drops the padding.
std::string Pair(int32_t vendor, int32_t product, const char* format = "VID_%04X&PID_%04X") {
    char text[64];
    std::snprintf(text, sizeof text, format, vendor, product);
    return text;
}

std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

struct Case {
    std::string instanceId;
    bool accepted;
};

TEST(ReceiverCandidate, AcceptsExactlyTheReceiverPairAnywhereInAnyCase) {
    const int32_t v = ReceiverVendorId;
    const int32_t p = ReceiverProductId;
    const std::string id = "HID\\" + Pair(v, p) + "\\7&2a1f&0&0000";
    // The substr offsets rely on four-digit ids: 4 drops "VID_", so the row gets "VID_1" plus four
    // digits, and 13 drops "VID_", four digits and "&PID_", leaving the product digits behind an
    // empty vendor group.
    const Case cases[] = {
        {id, true},
        {Lower(id), true},
        {"HID\\" + Pair(v, p) + "&COL01\\7&2a1f&0&0000", true},
        {"HID\\" + Pair(v, p) + "&MI_00&COL02\\8&1&0", true},
        {"prefix " + Pair(v, p), true},
        {"HID\\" + Pair(v, p, "VID_%X&PID_%X") + "\\1", true},
        {"HID\\" + Pair(v, p + 1) + "\\7&2a1f&0&0000", false},
        {"HID\\" + Pair(v + 1, p) + "\\7&2a1f&0&0000", false},
        {"HID\\ACPI0C50\\3&1b1&0", false},
        {"", false},
        // A five-digit vendor part cannot be followed directly by &PID_.
        {"HID\\VID_1" + Pair(v, p).substr(4) + "\\1", false},
        // Only the first pair counts.
        {"HID\\" + Pair(1, 1) + "\\" + Pair(v, p), false},
        {"HID\\VID_&PID_" + Pair(v, p).substr(13), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsReceiverInstanceId(icu::UnicodeString::fromUTF8(c.instanceId)), c.accepted)
            << c.instanceId;
    }
}

TEST(ReceiverCandidate, ReadsBothGroupsAsHexadecimal) {
    int32_t vendor = -1;
    int32_t product = -1;
    ASSERT_TRUE(ParseUsbIds(UNICODE_STRING_SIMPLE("USB\\vid_fFe1&pid_9\\x"), vendor, product));
    EXPECT_EQ(vendor, 0xFFE1);
    EXPECT_EQ(product, 0x9);
    // G is no hexadecimal digit, so the vendor group cannot match.
    EXPECT_FALSE(ParseUsbIds(UNICODE_STRING_SIMPLE("VID_GG&PID_01"), vendor, product));
}

TEST(HidInterfaceEnumerator, ConvertsFromUtf8AndSkipsIdsTheSystemBufferCannotHold) {
    const std::string longest(HidInterfaceEnumerator::InstanceIdCapacity - 1, 'x');
    const std::string tooLong(HidInterfaceEnumerator::InstanceIdCapacity, 'y');
    // The oversized id comes first, so the first Next must step over it. The literal is split
    // before "cepteur" because c and e would otherwise extend the \xA9 escape.
    HidInterfaceEnumerator enumerator({{tooLong, "/skipped"},
                                       {"HID\\VID_0001&PID_0002\\caf\xC3\xA9", "/bus/r\xC3\xA9" "cepteur"},
                                       {longest, "/kept"},
                                       {"", "/no-id"}});
    HidInterfaceInfo info;
    ASSERT_TRUE(enumerator.Next(info));
    EXPECT_EQ(info.instanceId, icu::UnicodeString(u"HID\\VID_0001&PID_0002\\caf\u00E9"));
    EXPECT_EQ(info.devicePath, icu::UnicodeString(u"/bus/r\u00E9cepteur"));
    ASSERT_TRUE(enumerator.Next(info));
    EXPECT_EQ(info.instanceId.length(), static_cast<int32_t>(longest.size()));
    EXPECT_EQ(info.devicePath, icu::UnicodeString(u"/kept"));
    // Running out clears the record, so the previous entry cannot be mistaken for a new one, and
    // further calls keep returning false.
    EXPECT_FALSE(enumerator.Next(info));
    EXPECT_TRUE(info.instanceId.isEmpty() && info.devicePath.isEmpty());
    EXPECT_FALSE(enumerator.Next(info));
}

}  // namespace
}  // namespace dmGantry
