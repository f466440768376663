/*
 * Exercises the socket form of the virtual bus, from parsing a receiver's description up to the
 * transport classes running over it. Most tests put a TestReceiver into a fresh BusDirectory,
 * create a backend on that directory and open a control handle or a stream by the receiver's path,
 * so the receiver has to exist before the open. Tests that play the device take its end of the
 * stream from WaitForStream and use send and recv on it directly. The last two hand the stream to
 * HidThread and follow the results through the recorders.
 */
#include "virtual_bus/VirtualBus.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "HidThread.h"
#include "QueuedReadDelegate.h"
#include "QueuedWriter.h"
#include "BusFixtures.h"
#include "Recorders.h"

namespace dmGantry {
namespace {

using platform::HidControl;
using platform::HidInterfacePath;
using platform::HidStream;
using platform::IoResult;
using platform::VirtualBusDescription;
using testing_support::BusDirectory;
using testing_support::kDescription;
using testing_support::Listen;
using testing_support::TestReceiver;

// The valid rows fix the line rules. A value starts after the first '=', so "serial=QX 1=2" gives
// "QX 1=2"; a CR before the newline is dropped; an empty value still counts as present; a line
// without '=' is passed over. A status other than OK, or empty text, makes the whole description
// invalid.
TEST(VirtualBusTest, DescriptionsAreParsedLineByLine) {
    struct Case {
        const char* text;
        bool valid;
        const char* key;
        const char* value;
    } cases[] = {
        {"QXVBUS/1 OK\ninput=65\noutput=33", true, "output", "33"},
        {"QXVBUS/1 OK\r\nserial=QX 1=2\r\n", true, "serial", "QX 1=2"},
        {"QXVBUS/1 OK\nmanufacturer=\nnonsense\n=x", true, "manufacturer", ""},
        {"QXVBUS/1 REFUSED\ninput=65", false, nullptr, nullptr},
        {"", false, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        VirtualBusDescription description;
        ASSERT_EQ(c.valid, platform::ParseVirtualBusDescription(c.text, std::strlen(c.text), description));
        // Invalid rows carry null for key and value, which must not reach the checks below.
        if (!c.valid) continue;
        // Asserted before the lookup, so a missing key is reported as missing and is not mistaken
        // for an empty value, which the manufacturer row expects.
        ASSERT_TRUE(description.Has(c.key));
        EXPECT_EQ(c.value, description.values[c.key]);
        EXPECT_FALSE(description.Has("nonsense"));
    }
}

// Five names go into the directory and two may come back. The others are a receiver built not to
// answer, a plain file with the right suffix, and a listening socket whose name does not end in
// .qxr.
TEST(VirtualBusTest, EnumerationListsOnlyReceiversThatDescribeThemselves) {
    BusDirectory bus;
    TestReceiver receiver(bus, "a.qxr");
    TestReceiver mute(bus, "b.qxr", kDescription, false);
    TestReceiver other(bus, "c.qxr", "QXVBUS/1 OK\ninstance=HID\\VID_2E4C&PID_0A51\\test-3\ninput=9\noutput=9");
    std::ofstream(bus.File("stale.qxr")) << "not a socket";
    // Stays open until Enumerate has returned, so the entry is left out for its name and not
    // because nobody listens.
    int parked = Listen(bus.File("d.qxr.tmp"));  // not plugged in yet

    std::vector<HidInterfacePath> found;
    platform::CreateVirtualBusBackend(bus.Path())->Enumerate(found);
    ::close(parked);

    ASSERT_EQ(2u, found.size());
    // The results are checked by position, so the listing has to give a.qxr before c.qxr.
    EXPECT_EQ("HID\\VID_2E4C&PID_0A51\\test-1", found[0].instanceId);
    EXPECT_EQ(bus.File("a.qxr"), found[0].devicePath);
    EXPECT_EQ("HID\\VID_2E4C&PID_0A51\\test-3", found[1].instanceId);
    EXPECT_EQ(bus.File("c.qxr"), found[1].devicePath);
}

TEST(VirtualBusTest, ControlHandleAnswersTheQueries) {
    BusDirectory bus;
    TestReceiver receiver(bus, "a.qxr", kDescription, true, 256);
    std::unique_ptr<HidControl> control = platform::CreateVirtualBusBackend(bus.Path())->OpenControl(receiver.Path());
    ASSERT_TRUE(control);

    std::string text;
    EXPECT_TRUE(control->GetManufacturerString(text));
    EXPECT_EQ("Vantrel", text);
    EXPECT_TRUE(control->GetProductString(text));
    EXPECT_EQ("QX Receiver", text);
    EXPECT_FALSE(control->GetSerialNumberString(text));
    // The receiver was built with 256, and 512 is refused against it. The refusal comes first to
    // show that the handle still accepts a permitted count afterwards.
    EXPECT_FALSE(control->SetNumInputBuffers(512));
    EXPECT_TRUE(control->SetNumInputBuffers(256));
    uint16_t input = 0;
    uint16_t output = 0;
    EXPECT_EQ(HidControl::CapsOk, control->GetReportLengths(input, output));
    EXPECT_EQ(65, input);
    EXPECT_EQ(65, output);
}

// Separates three answers: usable lengths, a length that is absent (NoPreparsedData), and a length
// that is present but malformed (CapsFailed).
TEST(VirtualBusTest, ReportLengthsComeOnlyFromAWellFormedDescription) {
    // A length of 0 is legitimate. "6x" must fail as a whole and not be read as 6, and 65536 is
    // one more than uint16_t can hold, so a careless narrowing would turn it into 0.
    struct Case {
        const char* lengths;
        HidControl::CapsStatus status;
        uint16_t output;
    } cases[] = {
        {"input=65\noutput=0", HidControl::CapsOk, 0},
        {"input=65", HidControl::NoPreparsedData, 0},
        {"input=65\noutput=6x", HidControl::CapsFailed, 0},
        {"input=65\noutput=65536", HidControl::CapsFailed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lengths);
        // A new directory for each row lets the name a.qxr be used again without meeting the
        // previous receiver.
        BusDirectory bus;
        TestReceiver receiver(bus, "a.qxr", std::string("QXVBUS/1 OK\ninstance=x\n") + c.lengths);
        std::unique_ptr<HidControl> control =
            platform::CreateVirtualBusBackend(bus.Path())->OpenControl(receiver.Path());
        ASSERT_TRUE(control);
        // Starting at 1 makes the row that expects 0 prove that the call stored its result.
        uint16_t input = 1;
        uint16_t output = 1;
        EXPECT_EQ(c.status, control->GetReportLengths(input, output));
        // The out values are compared after success alone; the test promises nothing about them
        // after a failure.
        if (c.status == HidControl::CapsOk) {
            EXPECT_EQ(c.output, output);
        }
    }
}

// Follows one stream through a report in, an oversized report in, a report out and an idle read.
// The order matters: the last read can time out because the earlier ones took everything that was
// sent.
TEST(VirtualBusTest, StreamCarriesWholeReportsBothWays) {
    BusDirectory bus;
    TestReceiver receiver(bus, "a.qxr");
    std::unique_ptr<HidStream> stream = platform::CreateVirtualBusBackend(bus.Path())->OpenStream(receiver.Path());
    ASSERT_TRUE(stream);
    // The descriptor of the receiver's end of this stream; what is sent on it is what the stream
    // reads.
    int device = receiver.WaitForStream();
    ASSERT_GE(device, 0);

    // A report here is 65 bytes: a leading zero and 64 bytes of payload.
    std::vector<uint8_t> report(65, 0xA5);
    report[0] = 0;
    ASSERT_EQ(65, ::send(device, report.data(), report.size(), 0));
    // One byte more than a report, so a normal read fits with room to spare while the 70-byte
    // report below does not.
    std::vector<uint8_t> buffer(66, 0);
    IoResult read = stream->Read(buffer.data(), buffer.size(), 2000);
    EXPECT_EQ(IoResult::Completed, read.outcome);
    ASSERT_EQ(65u, read.transferred);
    EXPECT_TRUE(std::equal(report.begin(), report.end(), buffer.begin()));

    // A report longer than the buffer shows its real length instead of passing as whole.
    std::vector<uint8_t> longReport(70, 1);
    ASSERT_EQ(70, ::send(device, longReport.data(), longReport.size(), 0));
    read = stream->Read(buffer.data(), buffer.size(), 2000);
    EXPECT_EQ(IoResult::Completed, read.outcome);
    // The count exceeds the 66 bytes of the buffer, so a caller has to compare transferred with
    // its buffer size before using it as a length.
    EXPECT_EQ(70u, read.transferred);

    IoResult written = stream->Write(report.data(), report.size(), 500);
    EXPECT_EQ(IoResult::Completed, written.outcome);
    EXPECT_EQ(65u, written.transferred);
    // Larger than a report on purpose: if two reports were joined or extra bytes added, recv would
    // return more than 65.
    std::vector<uint8_t> received(100, 0xFF);
    ASSERT_EQ(65, ::recv(device, received.data(), received.size(), 0));
    EXPECT_TRUE(std::equal(report.begin(), report.end(), received.begin()));

    // Nothing is pending, so the 50 ms run out. A timeout is an outcome of its own with code 0,
    // which sets it apart from a failed call.
    read = stream->Read(buffer.data(), buffer.size(), 50);
    EXPECT_EQ(IoResult::TimedOut, read.outcome);
    EXPECT_EQ(0, read.code);
}

TEST(VirtualBusTest, UnpluggedReceiverFailsReadsWritesProbesAndOpens) {
    BusDirectory bus;
    TestReceiver receiver(bus, "a.qxr");
    std::unique_ptr<platform::HidBackend> backend = platform::CreateVirtualBusBackend(bus.Path());
    // Both handles are opened while the receiver is present, since the same opens must fail after
    // Unplug.
    std::unique_ptr<HidControl> control = backend->OpenControl(receiver.Path());
    std::unique_ptr<HidStream> stream = backend->OpenStream(receiver.Path());
    ASSERT_TRUE(control && stream);
    EXPECT_TRUE(backend->Probe(receiver.Path()));  // while both handles are open

    receiver.Unplug();
    std::vector<uint8_t> buffer(66, 0);
    for (int i = 0; i < 2; ++i) {  // a dead stream stays dead
        IoResult read = stream->Read(buffer.data(), buffer.size(), 2000);
        EXPECT_EQ(IoResult::CallFailed, read.outcome);
        // Reads report the loss as ENODEV, and do so again on the second pass, so a caller can
        // recognise a lost device on any later read.
        EXPECT_EQ(ENODEV, read.code);
    }
    IoResult written = stream->Write(buffer.data(), 65, 500);
    // The write may fail in more than one way, so its outcome is left open. The nonzero code still
    // tells it from a timeout, which carries 0.
    EXPECT_NE(IoResult::Completed, written.outcome);
    EXPECT_NE(0, written.code);
    EXPECT_FALSE(backend->Probe(receiver.Path()));
    EXPECT_FALSE(backend->OpenStream(receiver.Path()));
    EXPECT_FALSE(backend->OpenControl(receiver.Path()));
}

TEST(VirtualBusTest, WakeReaderEndsABlockedReadAndLasts) {
    BusDirectory bus;
    TestReceiver receiver(bus, "a.qxr");
    std::unique_ptr<HidStream> stream = platform::CreateVirtualBusBackend(bus.Path())->OpenStream(receiver.Path());
    ASSERT_TRUE(stream);
    std::vector<uint8_t> buffer(66, 0);
    // Written by the reader thread and looked at after join, which is what makes the plain
    // variable usable without a lock.
    IoResult read;
    std::thread reader([&] { read = stream->Read(buffer.data(), buffer.size(), 20000); });
    // Gives the reader time to block. Should it start late, the read still ends, because a wake
    // stays in force.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stream->WakeReader();
    reader.join();
    EXPECT_EQ(IoResult::Woken, read.outcome);  // not TimedOut: the wait did not run out
    // No second WakeReader precedes this read, yet it must return Woken at once. A woken stream is
    // therefore finished for reading and cannot be resumed.
    EXPECT_EQ(IoResult::Woken, stream->Read(buffer.data(), buffer.size(), 20000).outcome);
}

// The receiver's end is never read, so reports pile up until the connection takes no more and a
// write has to wait out its 20 ms.
TEST(VirtualBusTest, WritesTimeOutOnceTheReceiverStopsReading) {
    BusDirectory bus;
    TestReceiver receiver(bus, "a.qxr");
    std::unique_ptr<HidStream> stream = platform::CreateVirtualBusBackend(bus.Path())->OpenStream(receiver.Path());
    ASSERT_TRUE(stream);
    std::vector<uint8_t> report(65, 0);
    IoResult written;
    int sent = 0;
    // The bound keeps the test finite if writes never block; the last outcome would then be
    // Completed and the TimedOut check below would fail.
    for (; sent < 100000; ++sent) {
        written = stream->Write(report.data(), report.size(), 20);
        if (written.outcome != IoResult::Completed) break;
        ASSERT_EQ(65u, written.transferred);
    }
    // At least one report must have gone through, so a stream that could not write from the start
    // does not pass.
    EXPECT_GT(sent, 0);
    EXPECT_EQ(IoResult::TimedOut, written.outcome);
    EXPECT_EQ(0, written.code);
}

// Counts watch callbacks under a lock, so they may come from another thread while the test waits.
// The count is never reset; waits are for totals.
class ChangeCounter {
public:
    void Count() {
        std::lock_guard<std::mutex> guard(lock_);
        ++count_;
        changed_.notify_all();
    }
    bool WaitFor(int count) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return count_ >= count; });
    }
    int Value() {
        std::lock_guard<std::mutex> guard(lock_);
        return count_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int count_ = 0;
};

// Covers the life of a watch: a change on plugging in, another on unplugging, silence after the
// watch is destroyed, and no watch for a directory that does not exist.
TEST(VirtualBusTest, PluggingAndUnpluggingAreDeviceChanges) {
    BusDirectory bus;
    std::unique_ptr<platform::HidBackend> backend = platform::CreateVirtualBusBackend(bus.Path());
    // Declared before watch, whose callback holds a reference to it, so the counter is destroyed
    // last.
    ChangeCounter changes;
    std::unique_ptr<platform::DeviceChangeWatch> watch = backend->WatchDeviceChanges([&] { changes.Count(); });
    ASSERT_TRUE(watch);

    std::unique_ptr<TestReceiver> receiver(new TestReceiver(bus, "a.qxr"));
    ASSERT_TRUE(changes.WaitFor(1));
    // One plug-in may count more than once, so the unplug is awaited as one above the value seen
    // here.
    int plugged = changes.Value();
    receiver.reset();
    ASSERT_TRUE(changes.WaitFor(plugged + 1));

    // The watch must go before the count is taken; otherwise a callback could still raise it
    // between the reading and the comparison.
    watch.reset();
    int before = changes.Value();
    TestReceiver later(bus, "b.qxr");
    // An absent callback cannot be waited for, so the test allows 100 ms in which one could show
    // up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(before, changes.Value());  // no callback once the watch is gone

    EXPECT_FALSE(platform::CreateVirtualBusBackend(bus.File("missing"))->WatchDeviceChanges([] {}));
}

TEST(VirtualBusTest, PlatformRoutesEachPathToTheBackendThatClaimsIt) {
    BusDirectory bus;
    TestReceiver receiver(bus, "a.qxr");
    // The trailing slash is deliberate: paths found through this platform must still be recognised
    // as lying on the bus.
    std::unique_ptr<platform::HidPlatform> hid = platform::CreateVirtualBusPlatform(bus.Path() + "/");
    std::vector<HidInterfacePath> found;
    hid->Enumerate(found);
    ASSERT_EQ(1u, found.size());
    EXPECT_TRUE(hid->Probe(found[0].devicePath));
    EXPECT_TRUE(hid->OpenControl(found[0].devicePath));

    // Paths outside the bus are nobody's, even when a receiver answers there.
    BusDirectory elsewhere;
    TestReceiver stranger(elsewhere, "x.qxr");
    EXPECT_FALSE(hid->Probe(stranger.Path()));
    EXPECT_FALSE(hid->OpenStream(stranger.Path()));
    // A path in a subdirectory does not belong to the bus either, although it begins with the bus
    // directory.
    EXPECT_FALSE(hid->Probe(bus.File("sub/a.qxr")));
    EXPECT_EQ(1u, hid->WatchDeviceChanges([] {}).size());
}

TEST(VirtualBusTest, SystemPlatformUsesTheBusNamedByTheVariable) {
    BusDirectory bus;
    TestReceiver receiver(bus, "a.qxr");
    ::setenv(platform::kVirtualBusVariable, bus.Path().c_str(), 1);
    std::vector<HidInterfacePath> found;
    // Runs while the variable is set; it is cleared straight afterwards so that later tests in
    // this process do not inherit the bus.
    platform::SystemHidPlatform().Enumerate(found);
    ::unsetenv(platform::kVirtualBusVariable);
    bool listed = false;
    // Searches for the receiver's path and does not count entries, because the machine may have
    // real devices that are listed too.
    for (const HidInterfacePath& path : found) listed = listed || path.devicePath == receiver.Path();
    EXPECT_TRUE(listed);
}

// Sends one report up through HidThread and QueuedReadDelegate to the recorder, and one request of
// two packets down through QueuedWriter to the receiver.
TEST(VirtualBusTest, TransportChainExchangesReportsWithAReceiver) {
    BusDirectory bus;
    TestReceiver receiver(bus, "a.qxr");
    std::unique_ptr<HidStream> stream = platform::CreateVirtualBusBackend(bus.Path())->OpenStream(receiver.Path());
    ASSERT_TRUE(stream);
    int device = receiver.WaitForStream();
    // The recorders stand outside the inner block because the chain holds pointers to them. The
    // block ends by destroying writer, transport and dispatch in that order, each before the
    // object it points to.
    testing_support::RecordingDelegate parser;
    testing_support::RecordingObserver observer;
    {
        QueuedReadDelegate dispatch(&parser);
        // Takes over the stream, so the local pointer is empty from here on; the test reaches the
        // bus through device alone.
        HidThread transport(std::move(stream), 65, 65, &dispatch);
        QueuedWriter writer(&transport);

        std::vector<uint8_t> report(65, 0x42);
        report[0] = 0;
        ASSERT_EQ(65, ::send(device, report.data(), report.size(), 0));
        writer.Enqueue(testing_support::MakeRequest(0xA001, 0, 0, 2, 64), &observer);
        ASSERT_TRUE(parser.WaitFor(1));
        ASSERT_TRUE(observer.WaitFor(1));
        for (int i = 0; i < 2; ++i) {
            std::vector<uint8_t> received(100, 0xFF);
            ASSERT_EQ(65, ::recv(device, received.data(), received.size(), 0));
            EXPECT_EQ(0, received[0]);
            // Each 64-byte packet arrives behind a zero byte, as 65 bytes, so index 64 is the last
            // payload byte. It is 0x10 for the first packet and 0x11 for the second, which also
            // proves their order.
            EXPECT_EQ(0x10 + i, received[64]);
        }
    }
    std::vector<testing_support::ReadCall> reads = parser.Calls();
    ASSERT_FALSE(reads.empty());
    EXPECT_FALSE(reads[0].failed);
    // The leading byte of the 65 sent is gone by the time the delegate is called, leaving 64 bytes
    // of 0x42.
    EXPECT_EQ(std::vector<uint8_t>(64, 0x42), reads[0].data);
    EXPECT_FALSE(observer.Outcomes()[0].failed);
}

// A gone receiver fails every read at once, so its loss is heard quickly; once that has been
// reported, the read loop pauses between failures instead of flooding the dispatch queue.
TEST(VirtualBusTest, ReadLoopOverAnUnpluggedReceiverIsPacedOnceItsFailureIsReported) {
    BusDirectory bus;
    TestReceiver receiver(bus, "a.qxr");
    std::unique_ptr<HidStream> stream = platform::CreateVirtualBusBackend(bus.Path())->OpenStream(receiver.Path());
    ASSERT_TRUE(stream);
    receiver.WaitForStream();
    testing_support::RecordingDelegate parser;
    // The recorder is attached directly, without a QueuedReadDelegate between, so the arrival of
    // calls shows the pace of the read loop itself.
    HidThread transport(std::move(stream), 65, 65, &parser);
    receiver.Unplug();
    // Ten failures have to come before the notice is given, which shows that the loop goes on
    // reading after a failure.
    ASSERT_TRUE(parser.WaitFor(10));
    transport.NoticeFailureReported();
    size_t reported = parser.Calls().size();
    // A failure already under way when the notice was given may arrive without a pause. Waiting
    // for one more keeps it out of the measurement.
    ASSERT_TRUE(parser.WaitFor(reported + 1));
    // From here three more failures, each after a full pause; this thread may wake up to a
    // pause late, so at least two of them lie inside the measurement.
    auto start = std::chrono::steady_clock::now();
    // With 10 calls reported, the wait above ends at 11 and this one at 14, so three failures lie
    // between them.
    ASSERT_TRUE(parser.WaitFor(reported + 4));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(500)) << "failures came without a pause";
    // Looks at the whole record, from before and after the notice: pacing must change the timing
    // of the failures but not their code.
    for (const testing_support::ReadCall& call : parser.Calls()) {
        EXPECT_TRUE(call.failed);
        EXPECT_EQ(ENODEV, call.code);
    }
}

}  // namespace
}  // namespace dmGantry
