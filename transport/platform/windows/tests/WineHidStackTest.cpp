// The Windows HID backend against wine's own HID stack. Wine creates a virtual HID mouse and
// keyboard (vendor 0x845E) at start-up on every machine: real interfaces of its HID class
// driver, listed by SetupAPI, that are not receivers and have no output report. On Windows
// itself these devices do not exist, and the tests skip.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "WindowsHidBackend.h"
#include "WinHidControl.h"

namespace dmGantry {
namespace platform {
namespace {

bool RunningUnderWine() {
    HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

struct WineDevice {
    const char* instancePrefix;  // upper case, as SetupAPI gives it
    const char* pathPrefix;      // lower case, as the interface path is written
    uint16_t productId;
    const char* product;
    uint16_t inputLength;
};

const WineDevice kWineDevices[] = {
    {"HID\\VID_845E&PID_0001\\", "\\\\?\\hid#vid_845e&pid_0001#", 0x0001, "Wine HID mouse", 2},
    {"HID\\VID_845E&PID_0002\\", "\\\\?\\hid#vid_845e&pid_0002#", 0x0002, "Wine HID keyboard", 14},
};

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

class WineHidStackTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!RunningUnderWine()) GTEST_SKIP() << "wine's virtual HID devices exist only under wine";
        backend_ = CreateWindowsHidBackend();
        backend_->Enumerate(interfaces_);
    }

    // The enumerated interface of a wine device, or an empty entry.
    HidInterfacePath Find(const WineDevice& device) const {
        for (const HidInterfacePath& entry : interfaces_)
            if (StartsWith(entry.instanceId, device.instancePrefix)) return entry;
        return HidInterfacePath();
    }

    std::string MousePath() const { return Find(kWineDevices[0]).devicePath; }

    std::unique_ptr<HidBackend> backend_;
    std::vector<HidInterfacePath> interfaces_;
};

TEST_F(WineHidStackTest, EnumerationListsWinesDevicesWithInstanceIdsAndPathsTheBackendOpens) {
    for (const WineDevice& device : kWineDevices) {
        SCOPED_TRACE(device.product);
        const HidInterfacePath entry = Find(device);
        ASSERT_FALSE(entry.instanceId.empty());
        EXPECT_TRUE(StartsWith(entry.devicePath, device.pathPrefix)) << entry.devicePath;
        EXPECT_TRUE(backend_->Claims(entry.devicePath));

        std::unique_ptr<HidControl> control = backend_->OpenControl(entry.devicePath);
        ASSERT_TRUE(control);
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        ASSERT_TRUE(static_cast<windows::WinHidControl&>(*control).GetIds(vendorId, productId));
        EXPECT_EQ(0x845E, vendorId);
        EXPECT_EQ(device.productId, productId);

        std::string manufacturer;
        std::string product;
        std::string serial;
        EXPECT_TRUE(control->GetManufacturerString(manufacturer));
        EXPECT_TRUE(control->GetProductString(product));
        EXPECT_TRUE(control->GetSerialNumberString(serial));
        EXPECT_EQ("The Wine Project", manufacturer);
        EXPECT_EQ(device.product, product);
        EXPECT_EQ("0000", serial);

        uint16_t inputLength = 0;
        uint16_t outputLength = 99;
        ASSERT_EQ(HidControl::CapsOk, control->GetReportLengths(inputLength, outputLength));
        EXPECT_EQ(device.inputLength, inputLength);
        EXPECT_EQ(0, outputLength);
    }
}

TEST_F(WineHidStackTest, InputBufferCountsOutsideTheDriversRangeAreRefused) {
    // wine's hidclass keeps 2 to 512 reports per handle.
    const struct {
        uint32_t count;
        bool accepted;
    } cases[] = {{512, true}, {64, true}, {2, true}, {513, false}, {1, false}};
    std::unique_ptr<HidControl> control = backend_->OpenControl(MousePath());
    std::unique_ptr<HidStream> stream = backend_->OpenStream(MousePath());
    ASSERT_TRUE(control);
    ASSERT_TRUE(stream);
    for (const auto& c : cases) {
        EXPECT_EQ(c.accepted, control->SetNumInputBuffers(c.count)) << c.count;
        EXPECT_EQ(c.accepted, stream->SetNumInputBuffers(c.count)) << c.count;
    }
}

TEST_F(WineHidStackTest, ProbeSucceedsWhileBothHandlesAreOpenAndFailsForAnAbsentInterface) {
    std::unique_ptr<HidControl> control = backend_->OpenControl(MousePath());
    std::unique_ptr<HidStream> stream = backend_->OpenStream(MousePath());
    ASSERT_TRUE(control);
    ASSERT_TRUE(stream);
    EXPECT_TRUE(backend_->Probe(MousePath()));

    const std::string absent = "\\\\?\\hid#vid_845e&pid_7777#0&0000&0&0#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    EXPECT_FALSE(backend_->Probe(absent));
    EXPECT_FALSE(backend_->OpenControl(absent));
    EXPECT_FALSE(backend_->OpenStream(absent));
    EXPECT_FALSE(backend_->Claims("/dev/hidraw0"));
}

TEST_F(WineHidStackTest, AWriteToADeviceWithoutAnOutputReportFailsWithTheDriversCode) {
    std::unique_ptr<HidStream> stream = backend_->OpenStream(MousePath());
    ASSERT_TRUE(stream);
    const uint8_t report[65] = {0, 0x10, 0x02};
    const IoResult result = stream->Write(report, sizeof report, 500);
    EXPECT_EQ(IoResult::CallFailed, result.outcome);
    EXPECT_EQ(static_cast<int32_t>(ERROR_INVALID_PARAMETER), result.code);
}

TEST_F(WineHidStackTest, AQuietDeviceTimesOutAndAWakeUpEndsABlockedReadForGood) {
    std::unique_ptr<HidStream> stream = backend_->OpenStream(MousePath());
    ASSERT_TRUE(stream);
    uint8_t buffer[3] = {};
    // The read that times out stays outstanding; the second call waits for that same read.
    EXPECT_EQ(IoResult::TimedOut, stream->Read(buffer, sizeof buffer, 100).outcome);
    EXPECT_EQ(IoResult::TimedOut, stream->Read(buffer, sizeof buffer, 100).outcome);

    std::atomic<bool> reading(false);
    IoResult blocked;
    std::thread reader([&] {
        reading = true;
        blocked = stream->Read(buffer, sizeof buffer, 60000);
    });
    while (!reading) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stream->WakeReader();
    reader.join();
    // A read that had waited out its minute would say TimedOut.
    EXPECT_EQ(IoResult::Woken, blocked.outcome);
    EXPECT_EQ(IoResult::Woken, stream->Read(buffer, sizeof buffer, 60000).outcome);
}

TEST_F(WineHidStackTest, AStreamWithAReadStillOutstandingCanBeDestroyed) {
    // Teardown cancels the outstanding read and collects it before the buffer goes; run under
    // a heap checker this is where a freed buffer would be written.
    for (int round = 0; round < 3; ++round) {
        std::unique_ptr<HidStream> stream = backend_->OpenStream(MousePath());
        ASSERT_TRUE(stream);
        uint8_t buffer[3] = {};
        EXPECT_EQ(IoResult::TimedOut, stream->Read(buffer, sizeof buffer, 50).outcome);
        stream.reset();
        EXPECT_TRUE(backend_->Probe(MousePath()));
    }
}

}  // namespace
}  // namespace platform
}  // namespace dmGantry
