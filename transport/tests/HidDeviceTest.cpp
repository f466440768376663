/*
 * Tests HidDevice on its own, over a fake HID backend that does no real input or output.
 * PlatformOver wraps a FakeBackend in a real HidPlatform, and the controls and streams it opens
 * all refer to one FakeInterface. A test sets that interface's fields to choose how opening,
 * reading and writing behave, runs the device, then checks the ordered log and the recorded
 * reports. The fakes write log entries even from their destructors, so the FakeInterface has to be
 * declared before the platform and the device and outlive both.
 */
#include "HidDevice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "dmGantry/ContractErrors.h"

namespace dmGantry {
namespace {

using platform::HidControl;
using platform::HidStream;
using platform::IoResult;

// How the fake interface behaves, and everything done to it, in order.
struct FakeInterface {
    // The open results, strings, lengths and buffer limits are read without the lock, so tests set
    // them before Open. The fields gone and failureReported change while the reader is running and
    // are guarded by the lock.
    bool controlOpens = true;
    bool streamOpens = true;
    uint32_t controlMaxBuffers = 512;  // larger counts are refused
    uint32_t streamMaxBuffers = 512;
    // Erasing a key makes the matching string read fail, which is how a test plays a receiver
    // without a serial number.
    std::map<std::string, std::string> strings = {{"manufacturer", "Vantrel"}, {"product", "QX Receiver"},
                                                  {"serial", "QX42"}};
    HidControl::CapsStatus caps = HidControl::CapsOk;
    uint16_t inputLength = 65;
    // One report id byte followed by a 64-byte packet.
    uint16_t outputLength = 65;
    // Answers Probe only. Reads and writes carry on regardless; failing reads are switched on by
    // gone.
    bool present = true;
    bool holdWrites = false;  // every write waits out its time-out
    bool gone = false;        // every read fails at once, as an unplugged device's do
    // Set by a test's status sink. It lets the eleventh failed read in FakeStream::Read go ahead.
    bool failureReported = false;
    // When each failed read happened. Its size also serves as the count of failures so far.
    std::vector<std::chrono::steady_clock::time_point> goneReads;

    // Guards the log, the recorded writes, the failed-read times and the stream's wake flag.
    // Waiters with different conditions share the one condition variable, so every change has to
    // use notify_all.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> log;
    std::vector<std::vector<uint8_t> > writes;
    // Runs parallel to writes: entry i is the time-out passed with report i.
    std::vector<int> writeTimeouts;

    // Takes the lock itself, so it must not be called with the lock held: std::mutex is not
    // recursive and the call would deadlock. Write and WakeReader already hold it and append to
    // the log directly.
    void Log(const std::string& entry) {
        std::lock_guard<std::mutex> guard(lock);
        log.push_back(entry);
        changed.notify_all();
    }
    // Returns a copy, so a test can search it while other threads go on logging.
    std::vector<std::string> Log() {
        std::lock_guard<std::mutex> guard(lock);
        return log;
    }
    // Counts writes as they begin, not as they end, so with holdWrites set it returns while the
    // write is still in progress. False means that ten seconds passed first.
    bool WaitForWrites(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10), [&] { return writes.size() >= count; });
    }
};

class FakeControl : public HidControl {
public:
    explicit FakeControl(FakeInterface& device) : device_(device) {}
    ~FakeControl() override { device_.Log("control closed"); }
    // Refused counts are logged too, so the log shows the whole series of attempts.
    bool SetNumInputBuffers(uint32_t count) override {
        device_.Log("control buffers " + std::to_string(count));
        return count <= device_.controlMaxBuffers;
    }
    bool GetManufacturerString(std::string& out) override { return String("manufacturer", out); }
    bool GetProductString(std::string& out) override { return String("product", out); }
    bool GetSerialNumberString(std::string& out) override { return String("serial", out); }
    // The lengths are filled in whatever the status is. A case can therefore combine a capability
    // failure with a zero length and see which of the two Open reports.
    CapsStatus GetReportLengths(uint16_t& input, uint16_t& output) override {
        device_.Log("report lengths");
        input = device_.inputLength;
        output = device_.outputLength;
        return device_.caps;
    }

private:
    // Leaves out untouched when the key is missing, as the caller is told by the return value
    // alone.
    bool String(const std::string& key, std::string& out) {
        device_.Log(key);
        auto found = device_.strings.find(key);
        if (found == device_.strings.end()) return false;
        out = found->second;
        return true;
    }
    FakeInterface& device_;
};

// Reads block until the wake; writes are taken whole.
class FakeStream : public HidStream {
public:
    explicit FakeStream(FakeInterface& device) : device_(device) {}
    ~FakeStream() override { device_.Log("stream closed"); }
    // Delivers no data and ignores its time-out. It comes back as Woken after WakeReader, or as a
    // failed call once gone is set.
    IoResult Read(uint8_t*, size_t, int) override {
        std::unique_lock<std::mutex> guard(device_.lock);
        device_.changed.wait(guard, [&] { return woken_ || device_.gone; });
        // The eleventh failure waits until the first ten have made the receiver report itself
        // failed, however slowly they are dispatched.
        if (device_.goneReads.size() == 10)
            device_.changed.wait(guard, [&] { return woken_ || device_.failureReported; });
        IoResult result;
        result.outcome = IoResult::Woken;
        // A wake takes precedence over gone, so teardown can end the reader even on an unplugged
        // device.
        if (!woken_) {
            // Taken just before the failure is returned, so the gap between two entries includes
            // any pause the caller makes before reading again.
            device_.goneReads.push_back(std::chrono::steady_clock::now());
            device_.changed.notify_all();
            result.outcome = IoResult::CallFailed;
            result.code = ENODEV;
        }
        return result;
    }
    IoResult Write(const uint8_t* report, size_t length, int timeoutMs) override {
        FakeInterface& device = device_;  // the log outlives this stream, should it go meanwhile
        std::unique_lock<std::mutex> guard(device.lock);
        device.log.push_back("write");
        device.writeTimeouts.push_back(timeoutMs);
        device.writes.emplace_back(report, report + length);
        // Signalled before a held write starts its wait, which is what lets a test act in the
        // middle of a write.
        device.changed.notify_all();
        IoResult result;
        result.transferred = length;
        // The wait gives up the lock, so other threads can log meanwhile. Its predicate is never
        // true, so their notifications cannot cut the time-out short.
        if (device.holdWrites) {
            // A device that takes no report: the write lasts its whole time-out.
            device.changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [] { return false; });
            // Logged after the wait, so its place in the log marks the end of the write, while
            // "write" marks the beginning.
            device.log.push_back("write timed out");
            result.outcome = IoResult::TimedOut;
            result.transferred = 0;
        }
        return result;
    }
    // Sets the flag under the lock, so a reader that has just tested it and is about to sleep
    // cannot miss the wake. The flag is not cleared again, so later reads on this stream return at
    // once as well.
    void WakeReader() override {
        std::lock_guard<std::mutex> guard(device_.lock);
        woken_ = true;
        device_.log.push_back("stream woken");
        device_.changed.notify_all();
    }
    bool SetNumInputBuffers(uint32_t count) override {
        device_.Log("stream buffers " + std::to_string(count));
        return count <= device_.streamMaxBuffers;
    }

private:
    FakeInterface& device_;
    bool woken_ = false;
};

// Claims every path, so the paths in these tests are plain names that need not exist. A null
// handle from either open method stands for a failed open.
class FakeBackend : public platform::HidBackend {
public:
    explicit FakeBackend(FakeInterface& device) : device_(device) {}
    void Enumerate(std::vector<platform::HidInterfacePath>&) override {}
    bool Claims(const std::string&) const override { return true; }
    std::unique_ptr<HidControl> OpenControl(const std::string& path) override {
        device_.Log("open control " + path);
        return device_.controlOpens ? std::unique_ptr<HidControl>(new FakeControl(device_)) : nullptr;
    }
    std::unique_ptr<HidStream> OpenStream(const std::string& path) override {
        device_.Log("open stream " + path);
        return device_.streamOpens ? std::unique_ptr<HidStream>(new FakeStream(device_)) : nullptr;
    }
    bool Probe(const std::string& path) override {
        device_.Log("probe " + path);
        return device_.present;
    }
    std::unique_ptr<platform::DeviceChangeWatch> WatchDeviceChanges(platform::DeviceChangeCallback) override {
        return nullptr;
    }

private:
    FakeInterface& device_;
};

// The platform takes ownership of the backend, but the backend keeps only a reference to the
// interface.
std::unique_ptr<platform::HidPlatform> PlatformOver(FakeInterface& device) {
    std::vector<std::unique_ptr<platform::HidBackend> > backends;
    backends.emplace_back(new FakeBackend(device));
    return std::unique_ptr<platform::HidPlatform>(new platform::HidPlatform(std::move(backends)));
}

std::string Utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Compares whole entries, so "write" does not match "write timed out".
bool Contains(const std::vector<std::string>& log, const std::string& entry) {
    return std::find(log.begin(), log.end(), entry) != log.end();
}

// Each of the first five cases also breaks a later step, so the message proves the order of the
// checks. The second, for example, has neither a stream nor preparsed data and must complain about
// the stream.
TEST(HidDeviceTest, OpenFailuresComeInOrderAndReleaseWhatWasAcquired) {
    // streamOpened says whether the case gets as far as holding a stream, which must then be
    // closed again.
    struct Case {
        const char* message;
        void (*arrange)(FakeInterface&);
        bool streamOpened;
    } cases[] = {
        {"A handle to an QX series device could not be created.",
         [](FakeInterface& d) { d.controlOpens = false; d.streamOpens = false; }, false},
        {"A handle to a QX series device stream could not be created.",
         [](FakeInterface& d) { d.streamOpens = false; d.caps = HidControl::NoPreparsedData; }, false},
        {"Failed to obtained preparsed HID data for a QX series device.",
         [](FakeInterface& d) { d.caps = HidControl::NoPreparsedData; d.outputLength = 0; }, true},
        {"Failed to obtain the QX series device capabilities.",
         [](FakeInterface& d) { d.caps = HidControl::CapsFailed; d.outputLength = 0; }, true},
        {"Unexpected output report byte length for a QX series device.",
         [](FakeInterface& d) { d.outputLength = 0; d.inputLength = 0; }, true},
        // Room for the packet's marker and count bytes but for no frame byte.
        {"Unexpected output report byte length for a QX series device.",
         [](FakeInterface& d) { d.outputLength = 3; }, true},
        // The transport refuses what the capabilities gave; Open fails the same way.
        {"The read packet size must be greater than zero.",
         [](FakeInterface& d) { d.inputLength = 0; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        FakeInterface device;
        c.arrange(device);
        std::unique_ptr<platform::HidPlatform> hid = PlatformOver(device);
        {
            HidDevice receiver(*hid);
            try {
                receiver.Open(icu::UnicodeString("/bus/a.qxr"));
                ADD_FAILURE() << "Open succeeded";
            } catch (const std::logic_error& error) {
                EXPECT_STREQ(c.message, error.what());
            }
            // Read while the receiver still exists, so the closings found in the log come from the
            // failed Open and not from the destructor.
            std::vector<std::string> log = device.Log();
            if (!device.controlOpens) {
                EXPECT_EQ(std::vector<std::string>{"open control /bus/a.qxr"}, log);  // nothing else tried
            } else {
                EXPECT_TRUE(Contains(log, "control closed"));
            }
            EXPECT_EQ(c.streamOpened, Contains(log, "stream closed"));
            EXPECT_FALSE(Contains(log, "write"));
        }
    }
}

// Requests start at 512 and go down by 64 until one is accepted. The control handle accepts 256 on
// the fifth try; the stream refuses all eight down to 64, zero is not tried, and Open succeeds all
// the same.
TEST(HidDeviceTest, OpenAsksForInputBuffersAndTakesOnlyTheStringsThatWereRead) {
    FakeInterface device;
    device.controlMaxBuffers = 256;
    device.streamMaxBuffers = 0;  // a driver that refuses every count
    device.strings.erase("serial");
    std::unique_ptr<platform::HidPlatform> hid = PlatformOver(device);
    HidDevice receiver(*hid);
    receiver.Open(icu::UnicodeString("/bus/a.qxr"));

    std::vector<std::string> log = device.Log();
    std::vector<std::string> control, stream;
    for (const std::string& entry : log) {
        // rfind with position 0 is a prefix test, and 16 and 15 are the lengths of the two
        // prefixes, which leaves just the count.
        if (entry.rfind("control buffers ", 0) == 0) control.push_back(entry.substr(16));
        if (entry.rfind("stream buffers ", 0) == 0) stream.push_back(entry.substr(15));
    }
    EXPECT_THAT(control, ::testing::ElementsAre("512", "448", "384", "320", "256"));
    EXPECT_THAT(stream, ::testing::ElementsAre("512", "448", "384", "320", "256", "192", "128", "64"));
    EXPECT_EQ("Vantrel", Utf8(receiver.GetManufacturer()));
    EXPECT_EQ("QX Receiver", Utf8(receiver.GetProduct()));
    EXPECT_TRUE(receiver.GetSerialNumber().isEmpty());
    // The control handle serves Open only.
    EXPECT_TRUE(Contains(log, "control closed"));
    EXPECT_FALSE(Contains(log, "stream closed"));
}

TEST(HidDeviceTest, StartWritesTheVersionRequestAsWholeReports) {
    FakeInterface device;
    std::unique_ptr<platform::HidPlatform> hid = PlatformOver(device);
    HidDevice receiver(*hid);
    receiver.Open(icu::UnicodeString("/bus/a.qxr"));
    receiver.Start();
    ASSERT_TRUE(device.WaitForWrites(1));

    std::vector<uint8_t> report;
    {
        // The report is written on another thread, so it is copied out under the lock before being
        // examined.
        std::lock_guard<std::mutex> guard(device.lock);
        report = device.writes[0];
    }
    ASSERT_EQ(65u, report.size());
    EXPECT_EQ(0, report[0]);  // report id
    // One packet of 64 bytes: marker, count, then the 8-byte header-only frame 0xA001.
    EXPECT_THAT(std::vector<uint8_t>(report.begin() + 1, report.begin() + 7),
                ::testing::ElementsAre(0x00, 8, 0xDB, 0xFE, 0x01, 0xA0));
    // Byte 0 is the report id, 1 the marker, 2 the count, and 3 to 10 hold the 8-byte frame. Bytes
    // 11 to 64 are padding and must be zero.
    EXPECT_TRUE(std::all_of(report.begin() + 11, report.end(), [](uint8_t b) { return b == 0; }));
}

TEST(HidDeviceTest, IsPresentProbesTheOpenedPath) {
    FakeInterface device;
    std::unique_ptr<platform::HidPlatform> hid = PlatformOver(device);
    HidDevice receiver(*hid);
    receiver.Open(icu::UnicodeString("/bus/a.qxr"));
    EXPECT_TRUE(receiver.IsPresent());
    // Changed after a positive answer, so a result cached by the first call would fail the next
    // check.
    device.present = false;
    EXPECT_FALSE(receiver.IsPresent());
    EXPECT_TRUE(Contains(device.Log(), "probe /bus/a.qxr"));
}

TEST(HidDeviceTest, ReportedCommunicationFailurePacesTheTransportAtOnce) {
    struct Sink : DeviceStatusSink {
        FakeInterface* device;
        void ReportReady(const boost::shared_ptr<Device>&) override {}
        void ReportFailed(const boost::shared_ptr<Device>&) override {
            std::lock_guard<std::mutex> guard(device->lock);
            device->failureReported = true;
            device->changed.notify_all();
        }
    } sink;
    FakeInterface device;
    sink.device = &device;
    std::unique_ptr<platform::HidPlatform> hid = PlatformOver(device);
    // Owned here, so its teardown runs on this thread whatever reference the report still holds.
    std::unique_ptr<HidDevice> owned(new HidDevice(*hid));
    // The deleter does nothing because owned deletes the device. This pointer exists to supply the
    // self reference that status reports pass on.
    boost::shared_ptr<HidDevice> receiver(owned.get(), [](HidDevice*) {});
    receiver->SetSelfReference(receiver);
    receiver->SetStatusSink(&sink);
    receiver->Open(icu::UnicodeString("/bus/a.qxr"));
    {
        // Unplugged: ten failures make the protocol report the receiver failed, and from then
        // on the transport pauses, long before its own bound for unreported failures.
        std::unique_lock<std::mutex> guard(device.lock);
        // Start is not called: the test relies on reads already running once Open has returned.
        device.gone = true;
        device.changed.notify_all();
        // Twelve failures are needed to measure one gap, from the eleventh at index 10 to the
        // twelfth at index 11. The eleventh is held until the report has been made, so this is the
        // first gap sure to follow it.
        ASSERT_TRUE(device.changed.wait_for(guard, std::chrono::seconds(20), [&] { return device.goneReads.size() >= 12; }));
        EXPECT_TRUE(device.failureReported);
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(device.goneReads[11] - device.goneReads[10]).count(),
                  250);
    }
}

TEST(HidDeviceTest, TeardownStopsTheWriterBeforeTheTransport) {
    FakeInterface device;
    device.holdWrites = true;
    std::unique_ptr<platform::HidPlatform> hid = PlatformOver(device);
    {
        HidDevice receiver(*hid);
        receiver.Open(icu::UnicodeString("/bus/a.qxr"));
        receiver.Start();
        // Leaving the block destroys the receiver while the fake is still holding this write for
        // its full time-out.
        ASSERT_TRUE(device.WaitForWrites(1));  // torn down while that write is still waiting
    }
    std::vector<std::string> log = device.Log();
    // Finds the first write; the search after it, further down, starts one entry later and so
    // catches a second.
    auto written = std::find(log.begin(), log.end(), "write");
    auto ended = std::find(log.begin(), log.end(), "write timed out");
    auto woken = std::find(log.begin(), log.end(), "stream woken");
    auto closed = std::find(log.begin(), log.end(), "stream closed");
    ASSERT_NE(log.end(), written);
    ASSERT_NE(log.end(), woken);
    ASSERT_NE(log.end(), closed);
    // The write in progress ended before the transport began to go, and none followed it.
    EXPECT_LT(ended, woken);
    EXPECT_LT(woken, closed);
    EXPECT_EQ(log.end(), std::find(std::next(written), log.end(), "write"));
    std::lock_guard<std::mutex> guard(device.lock);
    // Builds a list of the same length filled with 500, so every recorded write must have been
    // given a 500 ms time-out.
    EXPECT_EQ(std::vector<int>(device.writeTimeouts.size(), 500), device.writeTimeouts);
}

}  // namespace
}  // namespace dmGantry
