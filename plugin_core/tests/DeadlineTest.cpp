// Tests that wait for the real built-in time-outs (the 20-second transfer deadline and the
// five-second attach poll).
#include <chrono>
#include <future>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "DeviceInterface.h"
#include "FakeDeviceManager.h"
#include "PluginTransferObserver.h"
#include "TransactionStateManager.h"

namespace qxplugin {
namespace {

using fixtures::FakeDevice;

std::string Utf8(const icu::UnicodeString& text) {
    std::string out;
    return text.toUTF8String(out);
}

TEST(TransactionStateManager, WakeUpsWithoutAnOutcomeWaitOutTheDeadline) {
    TransactionStateManager manager;
    PluginTransferObserver observer(&manager);
    const auto start = std::chrono::steady_clock::now();
    std::future<void> waiting =
        std::async(std::launch::async, [&manager] { manager.WaitForCompletion(); });
    // Wake the waiter again and again without completing it: events of other kinds, and
    // states that are not complete.
    const dmGantry::DeviceTransferEvent other(icu::UnicodeString(u"QX1"), 1, 0,
                                              icu::UnicodeString(), 0);
    while (waiting.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
        observer.OnTransferEvent(other);
        manager.SetState(TransactionState());
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19900));
    EXPECT_FALSE(manager.GetState().complete);
}

TEST(DeviceInterface, SilentReceiverTimesOut) {
    fixtures::FakeDeviceLibrary library;
    fixtures::ScopedDeviceLibrary installed(&library);
    auto device = boost::make_shared<FakeDevice>();
    library.devices.push_back(device);
    DeviceInterface plugin;
    plugin.AttachDevice();
    device->QueueAnswer(FakeDevice::Silent);
    EXPECT_FALSE(plugin.AddGeocache(icu::UnicodeString(u"GC1"), icu::UnicodeString(u"Mill"), 1.0,
                                    2.0, icu::UnicodeString(), icu::UnicodeString(),
                                    icu::UnicodeString(), icu::UnicodeString(), 0));
    ASSERT_EQ(plugin.GetErrorCount(), 1);
    EXPECT_EQ(Utf8(plugin.GetNextError()), "The geocache transfer has timed out. Please try again.");
    EXPECT_EQ(device->ObserverCount(), 0u);
}

TEST(DeviceInterface, NoReceiverReportsOnceAndALaterOneStillAttaches) {
    fixtures::FakeDeviceLibrary library;
    fixtures::ScopedDeviceLibrary installed(&library);
    DeviceInterface plugin;
    const auto start = std::chrono::steady_clock::now();
    plugin.AttachDevice();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
    ASSERT_EQ(plugin.GetErrorCount(), 1);
    EXPECT_EQ(Utf8(plugin.GetNextError()),
              "No device found. Click the Help button to view troubleshooting tips.");
    // The manager stays; a receiver that becomes ready later is attached.
    library.last.lock()->Ready(boost::make_shared<FakeDevice>("QX 50"));
    EXPECT_EQ(Utf8(plugin.GetDeviceModel()), "QX 50");
}

// After a time-out the next add first asks the receiver to identify itself (Start): silence
// within the attach wait makes it, and every add after it, fail at once without sending; an
// answer lets the add go on as usual.
TEST(DeviceInterface, AfterATimeOutTheReceiverIsAskedOnceWhetherItStillAnswers) {
    for (bool answers : {false, true}) {
        SCOPED_TRACE(answers ? "answers" : "silent");
        fixtures::FakeDeviceLibrary library;
        fixtures::ScopedDeviceLibrary installed(&library);
        auto device = boost::make_shared<FakeDevice>();
        library.devices.push_back(device);
        DeviceInterface plugin;
        plugin.AttachDevice();
        if (answers) device->onStart = [&] { device->AnswerIdentification(); };
        device->QueueAnswer(FakeDevice::Silent);
        const icu::UnicodeString label(u"Mill");
        EXPECT_FALSE(plugin.AddWaypoint(1.0, 2.0, label, icu::UnicodeString(), 0));
        ASSERT_EQ(plugin.GetErrorCount(), 1);
        EXPECT_EQ(Utf8(plugin.GetNextError()), "The waypoint transfer has timed out. Please try again.");
        EXPECT_EQ(device->starts, 0);

        const bool second = plugin.AddWaypoint(1.0, 2.0, label, icu::UnicodeString(), 0);
        const bool third = plugin.AddWaypoint(1.0, 2.0, label, icu::UnicodeString(), 0);
        EXPECT_EQ(device->starts, 1);
        if (answers) {
            EXPECT_TRUE(second);
            EXPECT_TRUE(third);
            EXPECT_EQ(plugin.GetErrorCount(), 0);
            EXPECT_EQ(device->sends, 3);
        } else {
            EXPECT_FALSE(second);
            EXPECT_FALSE(third);
            const char* notAvailable =
                "The device is not available. Click the Help button to view troubleshooting tips.";
            ASSERT_EQ(plugin.GetErrorCount(), 2);
            EXPECT_EQ(Utf8(plugin.GetNextError()), notAvailable);
            EXPECT_EQ(Utf8(plugin.GetNextError()), notAvailable);
            EXPECT_EQ(device->sends, 1);
        }
    }
}

}  // namespace
}  // namespace qxplugin
