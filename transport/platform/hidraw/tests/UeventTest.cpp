/*
 * Checks the uevent helpers from raw kernel text up to the strings a receiver reports. One sample
 * uevent text feeds the parsing test and both string tests, which change single properties to show
 * which source wins. Id parsing runs from a table of good and bad texts. The string tests build
 * their ids through ParseHidId, so they depend on that parser working.
 */
#include "Uevent.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace dmGantry::platform::hidraw;

namespace {

// The uevent file of a HID device as a USB receiver's kernel writes it.
const char UsbHidUevent[] =
    "DRIVER=hid-generic\n"
    "HID_ID=0003:00002E4C:00000A51\n"
    "HID_NAME=Vantrel QX Receiver\n"
    "HID_PHYS=usb-0000:00:14.0-2/input0\n"
    "HID_UNIQ=\n"
    "MODALIAS=hid:b0003g0001v00002E4Cp00000A51\n";

TEST(Uevent, ParsesKernelLinesKeepingEverythingAfterTheFirstEquals) {
    const UeventProperties p = ParseUevent(std::string(UsbHidUevent) + "no equals sign here\n=orphan\nX=a=b");
    EXPECT_EQ("hid-generic", p.at("DRIVER"));
    EXPECT_EQ("Vantrel QX Receiver", p.at("HID_NAME"));
    EXPECT_EQ("usb-0000:00:14.0-2/input0", p.at("HID_PHYS"));
    EXPECT_EQ("", p.at("HID_UNIQ"));
    EXPECT_EQ("a=b", p.at("X"));  // the last line has no line break
    EXPECT_EQ(0u, p.count("no equals sign here"));
    // Six lines of the sample plus X; the line without an equals sign and the one with an empty
    // key add nothing.
    EXPECT_EQ(7u, p.size());
}

// For rows with valid false the expected ids are placeholders that the test does not compare.
struct HidIdCase {
    const char* text;
    bool valid;
    uint32_t bus;
    uint16_t vendor, product;
};

// GoogleTest finds this by argument-dependent lookup and shows the text of a failing case instead
// of its raw bytes.
void PrintTo(const HidIdCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class HidIds : public ::testing::TestWithParam<HidIdCase> {};

TEST_P(HidIds, Parse) {
    const HidIdCase& c = GetParam();
    HidId id;
    // An assertion and not an expectation: after a wrong result the ids below would mean nothing.
    ASSERT_EQ(c.valid, ParseHidId(c.text, id)) << c.text;
    if (!c.valid) return;
    EXPECT_EQ(c.bus, id.bus);
    EXPECT_EQ(c.vendor, id.vendor);
    EXPECT_EQ(c.product, id.product);
}

INSTANTIATE_TEST_SUITE_P(Cases, HidIds, ::testing::Values(
    HidIdCase{"0003:00002E4C:00000A51", true, 3, 0x2E4C, 0x0A51},
    HidIdCase{"0005:0000054c:000009cc", true, 5, 0x054C, 0x09CC},  // Bluetooth, lower case
    HidIdCase{"0018:0000FFFF:00000000", true, 0x18, 0xFFFF, 0},
    HidIdCase{"0003:00012E4C:00000A51", false, 0, 0, 0},  // vendor beyond 16 bits
    HidIdCase{"0003:00002E4C", false, 0, 0, 0},
    HidIdCase{"0003:00002E4C:00000A51:1", false, 0, 0, 0},
    HidIdCase{"0003::00000A51", false, 0, 0, 0},
    HidIdCase{"0003:00002E4G:00000A51", false, 0, 0, 0},
    HidIdCase{"0003:000002E4C0:00000A51", false, 0, 0, 0},  // longer than the kernel prints
    HidIdCase{"", false, 0, 0, 0}));

TEST(Uevent, InstanceIdCarriesUpperCaseIdsAndTheSysfsName) {
    HidId id;
    id.bus = 3;
    id.vendor = 0x2e4c;
    id.product = 0x0a51;
    EXPECT_EQ("HID\\VID_2E4C&PID_0A51\\0003:2E4C:0A51.0007", BuildInstanceId(id, "0003:2E4C:0A51.0007"));
    // Small ids must be padded to four digits: 0x1 becomes 0001.
    id.vendor = 0x1;
    id.product = 0xbeef;
    EXPECT_EQ("HID\\VID_0001&PID_BEEF\\x", BuildInstanceId(id, "x"));
}

TEST(Uevent, UsbDeviceTakesItsStringsFromTheUsbParentOnly) {
    HidId id;
    ParseHidId("0003:00002E4C:00000A51", id);
    UeventProperties hid = ParseUevent(UsbHidUevent);
    // The sample's HID_UNIQ is empty, so a serial is planted here; without it a wrong fallback to
    // the HID properties would go unnoticed.
    hid["HID_UNIQ"] = "from-hid";
    UsbStrings usb;
    usb.manufacturer = "Vantrel";
    usb.product = "QX Receiver";
    const HidStrings s = ChooseStrings(id, &usb, hid);
    EXPECT_EQ("Vantrel", s.manufacturer.value_or("<absent>"));
    EXPECT_EQ("QX Receiver", s.product.value_or("<absent>"));
    // The USB device has no serial attribute: it stays absent even though HID_UNIQ has one.
    EXPECT_FALSE(s.serial.has_value());
}

TEST(Uevent, OtherDevicesFallBackToHidNameAndUniq) {
    // The two ids differ only in the bus number, so the bus alone decides whether the USB strings
    // may be used.
    HidId usbBus;
    ParseHidId("0003:00002E4C:00000A51", usbBus);
    HidId bluetooth;
    ParseHidId("0005:00002E4C:00000A51", bluetooth);
    UeventProperties hid = ParseUevent(UsbHidUevent);
    UsbStrings adapter;
    adapter.manufacturer = "Bluetooth adapter maker";

    // A USB-bus device without a USB parent (a uhid device), and a Bluetooth device whose USB
    // ancestor is its adapter.
    for (const HidStrings& s : {ChooseStrings(usbBus, nullptr, hid), ChooseStrings(bluetooth, &adapter, hid)}) {
        // The adapter's manufacturer must not show up for the Bluetooth device, and the HID
        // properties offer no manufacturer to replace it.
        EXPECT_FALSE(s.manufacturer.has_value());
        EXPECT_EQ("Vantrel QX Receiver", s.product.value_or("<absent>"));
        EXPECT_FALSE(s.serial.has_value());  // HID_UNIQ is empty
    }
    // The same map with a serial filled in: the value now comes through, so its absence above was
    // due to the empty text.
    hid["HID_UNIQ"] = "QX000123";
    EXPECT_EQ("QX000123", ChooseStrings(bluetooth, nullptr, hid).serial.value_or("<absent>"));
    // A missing key must give the same result as an empty value.
    hid.erase("HID_NAME");
    EXPECT_FALSE(ChooseStrings(bluetooth, nullptr, hid).product.has_value());
}

}  // namespace
