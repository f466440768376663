#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "ReceiverCandidate.h"
#include "ReceiverIds.h"

namespace dmGantry {
namespace {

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
    EXPECT_FALSE(ParseUsbIds(UNICODE_STRING_SIMPLE("VID_GG&PID_01"), vendor, product));
}

}  // namespace
}  // namespace dmGantry
