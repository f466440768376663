// The loopback TCP form of the virtual bus (the Windows build's), from the library's side,
// against the simulated receiver and against receiver files that must not be followed.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BusFixtures.h"
#include "VirtualBusReceiver.h"
#include "virtual_bus/VirtualBus.h"

namespace dmGantry {
namespace {

using platform::HidControl;
using platform::HidInterfacePath;
using platform::IoResult;

// Goes the way a client does: enumerate, probe the path found, then open a control handle on that
// same path. Identity and report lengths are compared with the configuration given to the
// receiver, so the values must have travelled over the bus.
TEST(VirtualBusTcp, FindsAndDescribesASimulatedReceiver) {
    testing_support::BusDirectory bus;
    sim::Config config;
    config.identity.serial = "QXTCP01";
    sim::VirtualBusReceiver receiver(bus.Path(), "tcp-1", config);
    std::unique_ptr<platform::HidPlatform> hid = platform::CreateVirtualBusPlatform(bus.Path());

    std::vector<HidInterfacePath> found;
    hid->Enumerate(found);
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(receiver.InstanceId(), found[0].instanceId);
    EXPECT_EQ(receiver.SocketPath(), found[0].devicePath);
    EXPECT_TRUE(hid->Probe(found[0].devicePath));

    std::unique_ptr<HidControl> control = hid->OpenControl(found[0].devicePath);
    ASSERT_TRUE(control);
    std::string serial;
    EXPECT_TRUE(control->GetSerialNumberString(serial));
    EXPECT_EQ("QXTCP01", serial);
    uint16_t input = 0;
    uint16_t output = 0;
    ASSERT_EQ(HidControl::CapsOk, control->GetReportLengths(input, output));
    EXPECT_EQ(config.inputReportLength, input);
    EXPECT_EQ(config.outputReportLength, output);
    EXPECT_TRUE(control->SetNumInputBuffers(64));
    // The same count of 64 was accepted just before, so the refusal must come from the receiver's
    // changed setting and not from the number.
    receiver.SetAcceptBuffers(false);
    EXPECT_FALSE(control->SetNumInputBuffers(64));
}

// A receiver file is followed only when it names a loopback port that answers as a receiver.
TEST(VirtualBusTcp, SkipsReceiverFilesThatNameNoReceiver) {
    testing_support::BusDirectory bus;
    uint16_t closedPort = 0;
    {
        // A receiver that has gone leaves a port nobody listens on.
        sim::VirtualBusReceiver gone(bus.Path(), "gone");
        // The port has to be read while the receiver is still in scope; leaving the block destroys
        // it and frees the port.
        std::ifstream file(gone.SocketPath());
        std::string line;
        std::getline(file, line);
        // Takes what follows the colon, so a line ending in ":5000" gives 5000. Without a colon,
        // find returns npos, adding 1 wraps to 0, and the whole line goes to atoi, which yields 0
        // for text that is not a number.
        closedPort = static_cast<uint16_t>(std::atoi(line.substr(line.find(':') + 1).c_str()));
    }
    // A port of 0 would mean that the line was not parsed, and would turn the closed-port case
    // into a repeat of zero.qxr.
    ASSERT_NE(0, closedPort);
    // The rows fail for different reasons: an address that is not loopback, an empty port, port 0,
    // text of another form, and a well-formed loopback address with no listener.
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"elsewhere.qxr", "10.0.0.1:5000\n"},
        {"noport.qxr", "127.0.0.1:\n"},
        {"zero.qxr", "127.0.0.1:0\n"},
        {"words.qxr", "not a receiver\n"},
        {"closed.qxr", "127.0.0.1:" + std::to_string(closedPort) + "\n"},
    };
    std::unique_ptr<platform::HidPlatform> hid = platform::CreateVirtualBusPlatform(bus.Path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = bus.Path() + "\\" + c.name;
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before Enumerate looks. Binary mode keeps the newline from becoming CR LF on Windows.
        std::ofstream(path, std::ios::binary) << c.content;
        std::vector<HidInterfacePath> found;
        hid->Enumerate(found);
        EXPECT_TRUE(found.empty());
        EXPECT_FALSE(hid->Probe(path));
        EXPECT_FALSE(hid->OpenStream(path));
        // Leaves the directory without this row's file, so the next row is judged on its own.
        std::remove(path.c_str());
    }
}

// Both halves use the name "same": the first while its owner still answers, the second when just a
// file is left.
TEST(VirtualBusTcp, PlugInRefusesANameInUseAndReplacesAStaleFile) {
    testing_support::BusDirectory bus;
    std::string path;
    {
        sim::VirtualBusReceiver first(bus.Path(), "same");
        path = first.SocketPath();
        EXPECT_THROW(sim::VirtualBusReceiver(bus.Path(), "same"), std::runtime_error);
        // The refused attempt must not have damaged the first receiver's file or its listener.
        EXPECT_TRUE(platform::CreateVirtualBusPlatform(bus.Path())->Probe(path));
    }
    // What a receiver that did not unplug leaves behind: a file naming a port nobody serves.
    std::ofstream(path, std::ios::binary) << "127.0.0.1:1\n";
    // The file exists but its port does not answer, so construction must succeed here where it
    // threw above.
    sim::VirtualBusReceiver second(bus.Path(), "same");
    EXPECT_TRUE(platform::CreateVirtualBusPlatform(bus.Path())->Probe(path));
}

TEST(VirtualBusTcp, WakeEndsABlockedReadAndAnUnpluggedReceiverFailsReads) {
    testing_support::BusDirectory bus;
    sim::VirtualBusReceiver receiver(bus.Path(), "tcp-2");
    std::unique_ptr<platform::HidPlatform> hid = platform::CreateVirtualBusPlatform(bus.Path());

    // This stream serves the wake check alone; the unplug check below opens a fresh one, so the
    // wake cannot influence it.
    std::unique_ptr<platform::HidStream> woken = hid->OpenStream(receiver.SocketPath());
    ASSERT_TRUE(woken);
    uint8_t buffer[128];
    std::thread waker([&] {
        // Gives the main thread time to enter Read and block before the wake comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        woken->WakeReader();
    });
    auto started = std::chrono::steady_clock::now();
    IoResult result = woken->Read(buffer, sizeof buffer, 10000);
    // The thread uses woken by reference and must be joined before the test can leave this scope.
    waker.join();
    EXPECT_EQ(IoResult::Woken, result.outcome);
    // The limit of 5 seconds lies well under the read's own 10, so a read that merely ran out of
    // time cannot pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    std::unique_ptr<platform::HidStream> stream = hid->OpenStream(receiver.SocketPath());
    ASSERT_TRUE(stream);
    receiver.Unplug();
    // Whatever the receiver sent before it went may still arrive; then the end is a failure.
    do {
        result = stream->Read(buffer, sizeof buffer, 2000);
    } while (result.outcome == IoResult::Completed);
    EXPECT_EQ(IoResult::CallFailed, result.outcome);
    EXPECT_NE(0, result.code);
    EXPECT_FALSE(hid->Probe(receiver.SocketPath()));
}

TEST(VirtualBusTcp, WatchReportsReceiversPluggedInAndOut) {
    testing_support::BusDirectory bus;
    std::unique_ptr<platform::HidPlatform> hid = platform::CreateVirtualBusPlatform(bus.Path());
    // The callback captures these three by reference. They are declared before watches and so are
    // destroyed after it.
    std::mutex mutex;
    std::condition_variable changed;
    int changes = 0;
    auto watches = hid->WatchDeviceChanges([&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++changes;
        changed.notify_all();
    });
    ASSERT_EQ(1u, watches.size());
    sim::VirtualBusReceiver receiver(bus.Path(), "tcp-3");
    std::unique_lock<std::mutex> lock(mutex);
    // wait_for releases the mutex while it sleeps, which lets the callback count. The predicate
    // also covers a change that came before the wait began.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return changes > 0; }));
    // Plugging in may be reported as more than one change, so the unplug is measured against this
    // count and not against a fixed 2.
    int plugged = changes;
    // The callback needs the mutex to count, so it is not held across Unplug; it is taken again
    // because wait_for requires a held lock.
    lock.unlock();
    receiver.Unplug();
    lock.lock();
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return changes > plugged; }));
}

}  // namespace
}  // namespace dmGantry
