#include "ReportDescriptor.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using dmGantry::platform::hidraw::ComputeReportLengths;
using dmGantry::platform::hidraw::ReportLengths;

namespace {

using Bytes = std::vector<uint8_t>;

// Vendor-defined page, unnumbered 64-byte input and output reports: what a QX receiver has.
const Bytes Receiver = {
    0x06, 0x00, 0xFF,  // Usage Page (vendor 0xFF00)
    0x09, 0x01,        // Usage
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum 0
    0x26, 0xFF, 0x00,  //   Logical Maximum 255
    0x75, 0x08,        //   Report Size 8
    0x95, 0x40,        //   Report Count 64
    0x09, 0x01,        //   Usage
    0x81, 0x02,        //   Input (Data, Var, Abs)
    0x09, 0x01,        //   Usage
    0x91, 0x02,        //   Output (Data, Var, Abs)
    0xC0,              // End Collection
};

// Boot-protocol mouse: 3 button bits, 5 padding bits, X and Y bytes, nested collections.
const Bytes BootMouse = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00,
    0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01,
    0x95, 0x03, 0x75, 0x01, 0x81, 0x02,  // 3 x 1 bit buttons
    0x95, 0x01, 0x75, 0x05, 0x81, 0x03,  // 5 bits padding
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7F,
    0x75, 0x08, 0x95, 0x02, 0x81, 0x06,  // X, Y
    0xC0, 0xC0,
};

// Boot keyboard: 8 modifier bits, a reserved byte, 5 LED bits + 3 padding out, 6 key bytes.
const Bytes BootKeyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7,
    0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02,
    0x95, 0x01, 0x75, 0x08, 0x81, 0x01,
    0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02,
    0x95, 0x01, 0x75, 0x03, 0x91, 0x01,
    0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00,
    0xC0,
};

// Numbered reports: id 1 keyboard-like input of 8 bytes, id 2 consumer control of 2 bytes,
// id 3 a 63-byte vendor output and a 7-byte feature. Only one of them counts per kind.
const Bytes Numbered = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01,
    0x85, 0x01, 0x75, 0x08, 0x95, 0x08, 0x81, 0x02,  // id 1: 8 input bytes
    0xC0,
    0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01,
    0x85, 0x02, 0x75, 0x10, 0x95, 0x01, 0x81, 0x00,  // id 2: one 16-bit input
    0xC0,
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,
    0x85, 0x03, 0x75, 0x08, 0x95, 0x3F, 0x91, 0x02,  // id 3: 63 output bytes
    0x95, 0x07, 0xB1, 0x02,                          // id 3: 7 feature bytes
    0xC0,
};

// Push and Pop around a report of other dimensions, a 4-byte data item, and a long item that
// must be skipped whole (its data would read as an Input item otherwise).
const Bytes PushPopLong = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,
    0x75, 0x08, 0x97, 0x20, 0x00, 0x00, 0x00,  // Report Size 8, Report Count 32 (4-byte item)
    0xA4,                                      // Push
    0x75, 0x01, 0x95, 0x03, 0x81, 0x02,        //   3 bits
    0xB4,                                      // Pop: 8 x 32 again
    0x81, 0x02,                                // 32 bytes
    0xFE, 0x02, 0x10, 0x81, 0x02,              // long item whose data looks like an Input
    0x91, 0x02,                                // 32 bytes out
    0xC0,
};

struct LengthCase {
    const char* name;
    const Bytes* descriptor;
    uint16_t input, output, feature;
    bool numbered;
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

class DescriptorLengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(DescriptorLengths, CountLongestReportPlusIdByte) {
    const LengthCase& c = GetParam();
    ReportLengths lengths;
    ASSERT_TRUE(ComputeReportLengths(c.descriptor->data(), c.descriptor->size(), lengths));
    EXPECT_EQ(c.input, lengths.input);
    EXPECT_EQ(c.output, lengths.output);
    EXPECT_EQ(c.feature, lengths.feature);
    EXPECT_EQ(c.numbered, lengths.numbered);
}

INSTANTIATE_TEST_SUITE_P(RealShapes, DescriptorLengths,
    ::testing::Values(
        LengthCase{"Receiver", &Receiver, 65, 65, 0, false},
        // 3 + 5 bits round to one byte, with X and Y three bytes; no output report at all.
        LengthCase{"BootMouse", &BootMouse, 4, 0, 0, false},
        LengthCase{"BootKeyboard", &BootKeyboard, 9, 2, 0, false},
        LengthCase{"Numbered", &Numbered, 9, 64, 8, true},
        LengthCase{"PushPopLong", &PushPopLong, 34, 33, 0, false}),
    [](const ::testing::TestParamInfo<LengthCase>& info) { return std::string(info.param.name); });

struct BrokenCase {
    const char* name;
    Bytes descriptor;
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class BrokenDescriptors : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenDescriptors, AreRefused) {
    const Bytes& d = GetParam().descriptor;
    ReportLengths lengths;
    lengths.input = 99;
    EXPECT_FALSE(ComputeReportLengths(d.data(), d.size(), lengths));
    EXPECT_EQ(0, lengths.input);
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenDescriptors,
    ::testing::Values(
        BrokenCase{"Empty", {}},
        BrokenCase{"TruncatedItemData", {0xA1, 0x01, 0x26, 0xFF}},
        BrokenCase{"TruncatedLongItem", {0xFE, 0x05, 0x10, 0x00}},
        BrokenCase{"EndCollectionWithoutCollection", {0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0}},
        BrokenCase{"CollectionNeverClosed", {0xA1, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}},
        BrokenCase{"PopWithoutPush", {0xA1, 0x01, 0xB4, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0}},
        BrokenCase{"ReportIdZero", {0xA1, 0x01, 0x85, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0}},
        BrokenCase{"ReservedItemType", {0xA1, 0x01, 0x0C, 0xC0}},
        BrokenCase{"OnlyGlobalItems", {0x06, 0x00, 0xFF, 0x75, 0x08}},
        BrokenCase{"ReportsWithAndWithoutId",
                   {0xA1, 0x01, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02, 0x85, 0x01, 0x81, 0x02, 0xC0}},
        // 0xFFFF bytes would need a length of 0x10000 with the id byte.
        BrokenCase{"ReportTooLongToCount",
                   {0xA1, 0x01, 0x75, 0x08, 0x96, 0xFF, 0xFF, 0x81, 0x02, 0xC0}}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

}  // namespace
