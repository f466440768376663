// A stream whose device has gone, and the receiver over it. The fixture is a file opened for
// writing only and for overlapped I/O: ReadFile on it fails with ERROR_ACCESS_DENIED, the code
// wine's HID class driver gives every transfer on a removed device, while WriteFile still
// succeeds, so a write that reaches the handle shows in the file. (Every overlapped write here
// starts at offset 0: a later one overwrites an earlier one.)
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HidDevice.h"
#include "OverlappedStream.h"

namespace dmGantry {
namespace platform {
namespace {

using windows::OverlappedStream;
using windows::UniqueHandle;

// Far beyond the test's own time-out: a call that waited it out would never return in time.
const int kMinutesLong = 10 * 60 * 1000;
const int32_t kGoneCode = ERROR_ACCESS_DENIED;

// A fresh temporary file, removed again when this goes (after every handle to it is closed).
class WriteOnlyFile {
public:
    WriteOnlyFile() {
        char directory[MAX_PATH] = {};
        char name[MAX_PATH] = {};
        if (::GetTempPathA(MAX_PATH, directory) != 0 && ::GetTempFileNameA(directory, "qxg", 0, name) != 0)
            path_ = name;
    }
    ~WriteOnlyFile() {
        if (!path_.empty()) ::DeleteFileA(path_.c_str());
    }
    WriteOnlyFile(const WriteOnlyFile&) = delete;
    WriteOnlyFile& operator=(const WriteOnlyFile&) = delete;

    UniqueHandle Open() const {
        return UniqueHandle(::CreateFileA(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    }
    // What the file holds; empty when it cannot be read.
    std::vector<uint8_t> Contents() const {
        UniqueHandle handle(::CreateFileA(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
        std::vector<uint8_t> contents(4096);
        DWORD count = 0;
        if (!handle.Valid() || !::ReadFile(handle.Get(), contents.data(), static_cast<DWORD>(contents.size()), &count,
                                           nullptr))
            count = 0;
        contents.resize(count);
        return contents;
    }

private:
    std::string path_;
};

std::unique_ptr<HidStream> StreamOver(const WriteOnlyFile& file) {
    UniqueHandle handle = file.Open();
    if (!handle.Valid()) return nullptr;
    return std::unique_ptr<HidStream>(new OverlappedStream(std::move(handle)));
}

TEST(GoneDeviceTest, ReadsFailAtOnceWithTheFirstFailureUntilAWakeUp) {
    WriteOnlyFile file;
    std::unique_ptr<HidStream> stream = StreamOver(file);
    ASSERT_TRUE(stream);
    uint8_t buffer[66] = {};
    const IoResult first = stream->Read(buffer, sizeof buffer, 2000);
    ASSERT_EQ(IoResult::CallFailed, first.outcome);
    ASSERT_EQ(kGoneCode, first.code);
    // Each of these would wait its ten minutes, far past the test's time-out, if a known-gone
    // device's reads still waited.
    for (int round = 0; round < 3; ++round) {
        const IoResult again = stream->Read(buffer, sizeof buffer, kMinutesLong);
        EXPECT_EQ(first.outcome, again.outcome) << round;
        EXPECT_EQ(first.code, again.code) << round;
    }
    // Teardown's wake-up still wins over the remembered failure, and lasts.
    stream->WakeReader();
    EXPECT_EQ(IoResult::Woken, stream->Read(buffer, sizeof buffer, kMinutesLong).outcome);
    EXPECT_EQ(IoResult::Woken, stream->Read(buffer, sizeof buffer, kMinutesLong).outcome);
}

TEST(GoneDeviceTest, AWriteOnceReadsFoundTheDeviceGoneFailsWithTheirCodeAndSendsNothing) {
    WriteOnlyFile file;
    std::unique_ptr<HidStream> stream = StreamOver(file);
    ASSERT_TRUE(stream);
    const std::vector<uint8_t> sent(65, 0x10);
    const IoResult before = stream->Write(sent.data(), sent.size(), 500);
    ASSERT_EQ(IoResult::Completed, before.outcome);  // the handle takes writes
    ASSERT_EQ(sent.size(), before.transferred);
    uint8_t buffer[66] = {};
    ASSERT_EQ(kGoneCode, stream->Read(buffer, sizeof buffer, 2000).code);

    const std::vector<uint8_t> refused(65, 0x20);
    const IoResult after = stream->Write(refused.data(), refused.size(), kMinutesLong);
    EXPECT_EQ(IoResult::CallFailed, after.outcome);
    EXPECT_EQ(kGoneCode, after.code);
    stream.reset();
    EXPECT_EQ(sent, file.Contents());
}

// The receiver's interface as the receiver object opens it: a control that describes a receiver
// and the gone stream, with each read that stream is given recorded.
struct GoneReceiver {
    WriteOnlyFile file;
    std::mutex lock;
    std::condition_variable changed;
    struct Read {
        std::chrono::steady_clock::time_point started;
        IoResult result;
    };
    std::vector<Read> reads;
    bool failureReported = false;

    template <typename Done>
    bool WaitUntil(Done done) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), done);
    }
};

class ReceiverControl : public HidControl {
public:
    bool SetNumInputBuffers(uint32_t) override { return true; }
    bool GetManufacturerString(std::string& out) override { return Give("Vantrel", out); }
    bool GetProductString(std::string& out) override { return Give("QX Receiver", out); }
    bool GetSerialNumberString(std::string& out) override { return Give("QX42", out); }
    CapsStatus GetReportLengths(uint16_t& input, uint16_t& output) override {
        input = 65;
        output = 65;
        return CapsOk;
    }

private:
    static bool Give(const char* text, std::string& out) {
        out = text;
        return true;
    }
};

class RecordingStream : public HidStream {
public:
    RecordingStream(GoneReceiver& receiver, std::unique_ptr<HidStream> inner)
        : receiver_(receiver), inner_(std::move(inner)) {}
    IoResult Read(uint8_t* buffer, size_t capacity, int timeoutMs) override {
        const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
        const IoResult result = inner_->Read(buffer, capacity, timeoutMs);
        std::lock_guard<std::mutex> guard(receiver_.lock);
        if (result.outcome != IoResult::Woken) receiver_.reads.push_back({started, result});
        receiver_.changed.notify_all();
        return result;
    }
    IoResult Write(const uint8_t* report, size_t length, int timeoutMs) override {
        return inner_->Write(report, length, timeoutMs);
    }
    void WakeReader() override { inner_->WakeReader(); }

private:
    GoneReceiver& receiver_;
    std::unique_ptr<HidStream> inner_;
};

class GoneReceiverBackend : public HidBackend {
public:
    explicit GoneReceiverBackend(GoneReceiver& receiver) : receiver_(receiver) {}
    void Enumerate(std::vector<HidInterfacePath>&) override {}
    bool Claims(const std::string&) const override { return true; }
    std::unique_ptr<HidControl> OpenControl(const std::string&) override {
        return std::unique_ptr<HidControl>(new ReceiverControl);
    }
    std::unique_ptr<HidStream> OpenStream(const std::string&) override {
        std::unique_ptr<HidStream> inner = StreamOver(receiver_.file);
        if (!inner) return nullptr;
        return std::unique_ptr<HidStream>(new RecordingStream(receiver_, std::move(inner)));
    }
    bool Probe(const std::string&) override { return false; }
    std::unique_ptr<DeviceChangeWatch> WatchDeviceChanges(DeviceChangeCallback) override { return nullptr; }

private:
    GoneReceiver& receiver_;
};

TEST(GoneDeviceTest, AGoneReceiverIsReportedFailedAndItsReadsArePacedFromThenOn) {
    struct Sink : DeviceStatusSink {
        GoneReceiver* receiver;
        void ReportReady(const boost::shared_ptr<Device>&) override {}
        void ReportFailed(const boost::shared_ptr<Device>&) override {
            std::lock_guard<std::mutex> guard(receiver->lock);
            receiver->failureReported = true;
            receiver->changed.notify_all();
        }
    } sink;
    GoneReceiver gone;
    sink.receiver = &gone;
    std::vector<std::unique_ptr<HidBackend> > backends;
    backends.emplace_back(new GoneReceiverBackend(gone));
    HidPlatform hid(std::move(backends));
    std::unique_ptr<HidDevice> owned(new HidDevice(hid));
    boost::shared_ptr<HidDevice> receiver(owned.get(), [](HidDevice*) {});
    receiver->SetSelfReference(receiver);
    receiver->SetStatusSink(&sink);
    receiver->Open(icu::UnicodeString("\\\\?\\hid#gone-receiver"));

    ASSERT_TRUE(gone.WaitUntil([&] { return gone.failureReported; }));
    size_t reported = 0;
    {
        std::lock_guard<std::mutex> guard(gone.lock);
        reported = gone.reads.size();
    }
    ASSERT_TRUE(gone.WaitUntil([&] { return gone.reads.size() >= reported + 4; }));
    owned.reset();

    std::lock_guard<std::mutex> guard(gone.lock);
    // Each read that ended after the report is followed by the transport's pause.
    for (size_t i = reported + 1; i < gone.reads.size(); ++i)
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(gone.reads[i].started -
                                                                        gone.reads[i - 1].started)
                      .count(),
                  250)
            << "read " << i << " of " << gone.reads.size() << ", the report came after " << reported;
    for (const GoneReceiver::Read& read : gone.reads) {
        EXPECT_EQ(IoResult::CallFailed, read.result.outcome);
        EXPECT_EQ(kGoneCode, read.result.code);
    }
}

}  // namespace
}  // namespace platform
}  // namespace dmGantry
