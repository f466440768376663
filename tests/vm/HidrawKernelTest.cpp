// The hidraw backend against the kernel's HID stack, with a receiver plugged in through uhid.
// Needs /dev/uhid and root; scripts/vm-test.sh runs it inside a VM whose kernel has both.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <boost/thread/mutex.hpp>

#include "HidrawNodeWatch.h"
#include "UhidDevice.h"

using namespace dmGantry::platform;
using sim::uhid::DeviceDescription;
using sim::uhid::UhidDevice;

namespace {

// Answers every output report with an input report of the same report id whose payload is
// the output's payload with each byte incremented, so that a test can tell an answer from an
// echo of its own bytes.
struct EchoReceiver {
    // The callback captures this and may run on the device's reader thread, so an EchoReceiver
    // must stay at one address for as long as its device lives. inputLength counts the id byte:
    // the default 65 is the id plus 64 payload bytes.
    explicit EchoReceiver(const DeviceDescription& description, size_t inputLength = 65)
        : inputLength_(inputLength),
          device(description, [this](const uint8_t* report, size_t length) { Answer(report, length); }) {}

    // Runs for each output report, on the device's reader thread. The report is recorded before
    // the answer is sent, so a test that has read the answer can rely on finding the output in
    // Outputs().
    void Answer(const uint8_t* report, size_t length) {
        {
            // The lock covers only the list and is released before SendInput, so a test thread
            // calling Outputs() never waits on a write to the device.
            boost::unique_lock<boost::mutex> lock(mutex);
            outputs.emplace_back(report, report + length);
        }
        std::vector<uint8_t> answer(inputLength_, 0);
        answer[0] = report[0];
        // The answer keeps its fixed length whatever came in: a shorter output leaves zeros at the
        // end, a longer one is cut. The cast makes the increment wrap, so 0x40 becomes 0x41 and
        // 0xFF becomes 0x00.
        for (size_t i = 1; i < length && i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(report[i] + 1);
        device.SendInput(answer.data(), answer.size());
    }

    // Returns a copy taken under the lock, so the caller can compare it while the reader thread
    // goes on appending.
    std::vector<std::vector<uint8_t> > Outputs() {
        boost::unique_lock<boost::mutex> lock(mutex);
        return outputs;
    }

    size_t inputLength_;
    boost::mutex mutex;
    std::vector<std::vector<uint8_t> > outputs;
    // Members are built in this order and destroyed in reverse, so the list and its mutex exist
    // before the first callback and outlast the device.
    UhidDevice device;  // last: its reader thread calls Answer
};

// Pads with zeros to at least four upper-case digits, 0x12 giving "0012", the form that the
// instance id pattern below compares against.
std::string Hex4(uint32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

class HidrawKernel : public ::testing::Test {
protected:
    // A skip or a failed assertion here keeps the test body from running, so the bodies can use
    // backend_ without a null check.
    void SetUp() override {
        const int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
        if (fd < 0) GTEST_SKIP() << "Needs /dev/uhid (scripts/vm-test.sh runs this inside a VM that has it).";
        ::close(fd);
        ASSERT_TRUE(nodes_.Ready()) << "The hidraw backend or its udev monitor could not be started.";
        backend_ = &nodes_.Backend();
    }

    // Looks once without waiting, which suits checking that a node has gone.
    bool Find(const std::string& name, HidInterfacePath& found) { return nodes_.Find(name, found); }

    // Returns a value, so it cannot use ASSERT_TRUE, which needs a void function. After a timeout
    // the test is marked failed but goes on with a default path.
    HidInterfacePath WaitForNode(const std::string& name) {
        HidInterfacePath found;
        EXPECT_TRUE(nodes_.WaitForNode(name, found)) << "No hidraw node appeared for the uhid device \"" << name << "\".";
        return found;
    }

    static DeviceDescription Receiver(const std::string& name, const std::string& serial) {
        DeviceDescription description;
        description.name = name;
        description.serial = serial;
        return description;
    }

    sim::uhid::HidrawNodeWatch nodes_;
    HidBackend* backend_ = nullptr;
};

TEST_F(HidrawKernel, EnumerationGivesTheInstanceIdDiscoveryMatchesAndTheNode) {
    EchoReceiver receiver(Receiver("QX enumeration", "QXVM0001"));
    const HidInterfacePath path = WaitForNode("QX enumeration");
    const std::string ids = "VID_" + Hex4(QX_RECEIVER_VENDOR_ID) + "&PID_" + Hex4(QX_RECEIVER_PRODUCT_ID);
    // Four backslashes in the source are two in the pattern and match one in the id. The digits
    // after the dot are numbered by the kernel as devices come, so only their form is checked.
    const std::regex instance("HID\\\\" + ids + "\\\\0003:" + Hex4(QX_RECEIVER_VENDOR_ID) + ":" +
                              Hex4(QX_RECEIVER_PRODUCT_ID) + "\\.[0-9A-F]{4}");
    EXPECT_TRUE(std::regex_match(path.instanceId, instance)) << path.instanceId;
    EXPECT_TRUE(std::regex_match(path.devicePath, std::regex("/dev/hidraw[0-9]+"))) << path.devicePath;
    EXPECT_TRUE(backend_->Claims(path.devicePath));
    EXPECT_TRUE(backend_->Probe(path.devicePath));
}

TEST_F(HidrawKernel, ControlGivesReportLengthsFromTheDescriptorAndTheHidStrings) {
    EchoReceiver receiver(Receiver("QX control", "QXVM0002"));
    const HidInterfacePath path = WaitForNode("QX control");
    std::unique_ptr<HidControl> control = backend_->OpenControl(path.devicePath);
    ASSERT_TRUE(control != nullptr);
    uint16_t input = 0, output = 0;
    ASSERT_EQ(HidControl::CapsOk, control->GetReportLengths(input, output));
    EXPECT_EQ(65, input);
    EXPECT_EQ(65, output);
    std::string text;
    EXPECT_TRUE(control->GetProductString(text));
    EXPECT_EQ("QX control", text);
    EXPECT_TRUE(control->GetSerialNumberString(text));
    EXPECT_EQ("QXVM0002", text);
    EXPECT_FALSE(control->GetManufacturerString(text));  // a uhid device has no USB parent
    // hidraw has no call to change the length of its input queue, so the backend has to report
    // that the request was not met.
    EXPECT_FALSE(control->SetNumInputBuffers(512));
}

TEST_F(HidrawKernel, EmptySerialStaysAbsent) {
    EchoReceiver receiver(Receiver("QX no serial", ""));
    const HidInterfacePath path = WaitForNode("QX no serial");
    std::unique_ptr<HidControl> control = backend_->OpenControl(path.devicePath);
    ASSERT_TRUE(control != nullptr);
    std::string text;
    // An empty serial has to come back as a failure, not as success with an empty text.
    EXPECT_FALSE(control->GetSerialNumberString(text));
}

TEST_F(HidrawKernel, WholeReportsTravelWithReportIdZeroInFront) {
    EchoReceiver receiver(Receiver("QX traffic", "QXVM0003"));
    const HidInterfacePath path = WaitForNode("QX traffic");
    std::unique_ptr<HidStream> stream = backend_->OpenStream(path.devicePath);
    ASSERT_TRUE(stream != nullptr);

    std::vector<uint8_t> report(65);
    // The largest value is 64 * 3 = 192, so neither the pattern nor its increment wraps. Byte 0
    // stays 0 as the report id.
    for (size_t i = 1; i < report.size(); ++i) report[i] = static_cast<uint8_t>(i * 3);
    const IoResult written = stream->Write(report.data(), report.size(), 500);
    ASSERT_EQ(IoResult::Completed, written.outcome) << "code " << written.code;
    EXPECT_EQ(65u, written.transferred);

    // Filled with a value other than 0, so that the check of buffer[0] proves the read stored an
    // id byte there.
    std::vector<uint8_t> buffer(65, 0xEE);
    const IoResult read = stream->Read(buffer.data(), buffer.size(), 2000);
    ASSERT_EQ(IoResult::Completed, read.outcome) << "code " << read.code;
    EXPECT_EQ(65u, read.transferred);
    EXPECT_EQ(0, buffer[0]);
    for (size_t i = 1; i < buffer.size(); ++i) ASSERT_EQ(static_cast<uint8_t>(i * 3 + 1), buffer[i]) << i;

    // The receiver got the report as written: id byte 0, then the payload.
    const auto outputs = receiver.Outputs();
    // No wait is needed: the answer has been read, and Answer records the output before sending
    // it.
    ASSERT_EQ(1u, outputs.size());
    EXPECT_EQ(report, outputs[0]);
}

TEST_F(HidrawKernel, SilentReceiverTimesOutAndWakeEndsABlockedRead) {
    EchoReceiver receiver(Receiver("QX silent", "QXVM0004"));
    const HidInterfacePath path = WaitForNode("QX silent");
    std::unique_ptr<HidStream> stream = backend_->OpenStream(path.devicePath);
    ASSERT_TRUE(stream != nullptr);
    uint8_t buffer[65];
    const IoResult timedOut = stream->Read(buffer, sizeof buffer, 300);
    EXPECT_EQ(IoResult::TimedOut, timedOut.outcome);
    // A timeout is an outcome of its own and carries no error code.
    EXPECT_EQ(0, timedOut.code);

    IoResult woken;
    std::thread reader([&] { woken = stream->Read(buffer, sizeof buffer, 60000); });
    // Nothing makes sure the reader is already blocked here. The test passes either way only if a
    // wake that comes before the read still ends it; otherwise the join would last the full 60
    // seconds.
    stream->WakeReader();
    reader.join();
    EXPECT_EQ(IoResult::Woken, woken.outcome);
}

TEST_F(HidrawKernel, UnplugFailsReadsWithAnErrorCodeAndEndsPresence) {
    std::unique_ptr<EchoReceiver> receiver(new EchoReceiver(Receiver("QX unplug", "QXVM0005")));
    const HidInterfacePath path = WaitForNode("QX unplug");
    std::unique_ptr<HidStream> stream = backend_->OpenStream(path.devicePath);
    ASSERT_TRUE(stream != nullptr);
    std::unique_ptr<HidControl> control = backend_->OpenControl(path.devicePath);
    EXPECT_TRUE(backend_->Probe(path.devicePath));  // our own handles do not get in the way

    IoResult failed;
    std::thread reader([&] {
        uint8_t buffer[65];
        failed = stream->Read(buffer, sizeof buffer, 10000);
    });
    // Taken before the unplug, so a change reported while the reader is being joined still counts
    // as a difference.
    const unsigned before = nodes_.Count();
    receiver->device.Unplug();
    reader.join();
    // The read may be waiting already or only starting when the device goes, so either kind of
    // failure is accepted. Reading the result is free of a race because the thread has been
    // joined.
    EXPECT_TRUE(failed.outcome == IoResult::ResultFailed || failed.outcome == IoResult::CallFailed)
        << "outcome " << failed.outcome;
    EXPECT_NE(0, failed.code);

    EXPECT_TRUE(nodes_.WaitUntil([&] { return nodes_.Count() != before; }, 10000))
        << "The udev monitor reported no change for the unplug.";
    // Checked only after the monitor has reported a change, since the node's removal need not be
    // finished when the read fails.
    EXPECT_FALSE(backend_->Probe(path.devicePath));
    HidInterfacePath again;
    EXPECT_FALSE(Find("QX unplug", again));

    const uint8_t report[65] = {};
    // The stream opened before the unplug is still held, and a write on it must not claim success.
    EXPECT_NE(IoResult::Completed, stream->Write(report, sizeof report, 500).outcome);
}

TEST_F(HidrawKernel, NumberedReportsKeepTheirIdByte) {
    DeviceDescription description = Receiver("QX numbered", "QXVM0006");
    description.numbered = true;
    description.reportDescriptor = {
        0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x05,  // report id 5
        0x75, 0x08, 0x95, 0x10, 0x09, 0x01, 0x81, 0x02,        // 16 input bytes
        0x09, 0x01, 0x91, 0x02, 0xC0,                          // 16 output bytes
    };
    // 17 is the id byte plus the 16 input bytes the descriptor declares.
    EchoReceiver receiver(description, 17);
    const HidInterfacePath path = WaitForNode("QX numbered");
    std::unique_ptr<HidControl> control = backend_->OpenControl(path.devicePath);
    ASSERT_TRUE(control != nullptr);
    uint16_t input = 0, output = 0;
    ASSERT_EQ(HidControl::CapsOk, control->GetReportLengths(input, output));
    EXPECT_EQ(17, input);
    EXPECT_EQ(17, output);

    std::unique_ptr<HidStream> stream = backend_->OpenStream(path.devicePath);
    ASSERT_TRUE(stream != nullptr);
    std::vector<uint8_t> report(17, 0x40);
    // Has to be the id declared in the descriptor; Answer copies it into the reply.
    report[0] = 5;
    ASSERT_EQ(IoResult::Completed, stream->Write(report.data(), report.size(), 500).outcome);
    uint8_t buffer[17] = {};
    const IoResult read = stream->Read(buffer, sizeof buffer, 2000);
    ASSERT_EQ(IoResult::Completed, read.outcome) << "code " << read.code;
    EXPECT_EQ(17u, read.transferred);
    // Had the stream added a zero id as well, buffer[0] would be 0 and the 5 would sit in
    // buffer[1].
    EXPECT_EQ(5, buffer[0]);  // from the device, not put in front by the stream
    EXPECT_EQ(0x41, buffer[1]);
    // The last payload byte, 0x40 + 1, shows that the report was neither shifted nor cut short.
    EXPECT_EQ(0x41, buffer[16]);
}

}  // namespace
