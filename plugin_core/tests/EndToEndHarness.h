// A browser page driving the plugin core against simulated receivers on a temporary virtual
// bus, with the linked device library. The test thread is the page's thread: between calls it
// runs the message loop, as a browser would, so that device changes reach the manager.
#ifndef QX_PLUGIN_CORE_TESTS_END_TO_END_HARNESS_H
#define QX_PLUGIN_CORE_TESTS_END_TO_END_HARNESS_H

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/chrono.hpp>
#include <gtest/gtest.h>

#include "DeviceInterface.h"
#include "LinkedDeviceLibrary.h"
#include "MessageWindows.h"
#include "PosixCompat.h"
#include "VirtualBusReceiver.h"

namespace qxplugin {
namespace fixtures {

inline std::string Utf8(const icu::UnicodeString& text) {
    std::string out;
    return text.toUTF8String(out);
}

inline std::vector<std::string> Drain(DeviceInterface& plugin) {
    std::vector<std::string> messages;
    for (int count = plugin.GetErrorCount(); count > 0; --count)
        messages.push_back(Utf8(plugin.GetNextError()));
    return messages;
}

// The page's message loop until `done` holds or `timeout` passes. Readiness arrives on library
// threads without a message, so each round waits for a message at most 100 ms.
inline bool DispatchUntil(const std::function<bool()>& done, boost::chrono::milliseconds timeout) {
    const auto deadline = boost::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (boost::chrono::steady_clock::now() >= deadline) return false;
        dmGantry::platform::DispatchMessages(boost::chrono::milliseconds(100));
    }
    return true;
}

class EndToEndTest : public ::testing::Test {
protected:
    // One bus for the whole program, shared by every suite built on this: the device library
    // reads QX_VIRTUAL_BUS once.
    static void SetUpTestSuite() {
        if (!BusDirectory().empty()) return;
        char pattern[] = "/tmp/qxplugin-bus-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        BusDirectory() = pattern;
        setenv("QX_VIRTUAL_BUS", pattern, 1);
        // Settle the C library's time zone before any receiver thread reads the clock: glibc
        // guards it with an internal lock ThreadSanitizer cannot see, so the first lazy set-up
        // on a receiver thread and ICU's later re-read on ours look like a race.
        tzset();
        UseLinkedDeviceLibrary();
    }
    static std::string& BusDirectory() {
        // Removed when the program ends, once every receiver is unplugged.
        static struct Bus {
            ~Bus() {
                if (!directory.empty()) rmdir(directory.c_str());
            }
            std::string directory;
        } bus;
        return bus.directory;
    }

    static sim::Config Receiver(const std::string& model, const std::string& serial) {
        sim::Config config;
        config.identity.modelName = model;
        config.identity.serial = serial;
        return config;
    }

    std::unique_ptr<sim::VirtualBusReceiver> Plug(const std::string& name,
                                                  const sim::Config& config) {
        return std::unique_ptr<sim::VirtualBusReceiver>(
            new sim::VirtualBusReceiver(BusDirectory(), name, config));
    }
    std::unique_ptr<sim::VirtualBusReceiver> Plug(const std::string& name) {
        return Plug(name, Receiver("QX 320", name));
    }

    bool AddWaypoint(DeviceInterface& plugin, const std::string& label, double latitude = 47.5,
                     const std::string& comment = "<p>By the bridge.</p>") {
        return plugin.AddWaypoint(latitude, 8.25, icu::UnicodeString::fromUTF8(label),
                                  icu::UnicodeString::fromUTF8(comment), 0);
    }
};

// One way a receiver may answer a batch of waypoints W1, W2, ... of which it refuses W2, and
// how each item must end. What each item is reported as is compared with what the receiver
// stored: sent only when stored, refused only with its own refusal; timed out only where the
// table says the receiver's answer cannot be told from another's in time.
enum class Ending { Sent, Refused, TimedOut };

struct ReceiverOrder {
    const char* name;
    sim::Faults faults;
    std::vector<Ending> endings;
};

inline void PrintTo(const ReceiverOrder& order, std::ostream* out) { *out << order.name; }

class PluginReceiverOrder : public EndToEndTest, public ::testing::WithParamInterface<ReceiverOrder> {
protected:
    void SendEachAndCompareWithTheReceiver() {
        const ReceiverOrder& order = GetParam();
        // Serial numbers hold 16 characters.
        static int plugged = 0;
        const std::string name = "qx-order-" + std::to_string(++plugged);
        sim::Config config = Receiver("QX 320", name);
        config.refusedLabels = {"W2"};
        config.faults = order.faults;
        auto receiver = Plug(name, config);
        DeviceInterface plugin;
        plugin.AttachDevice();
        ASSERT_EQ(Drain(plugin), std::vector<std::string>());

        for (size_t i = 0; i < order.endings.size(); ++i) {
            const std::string label = "W" + std::to_string(i + 1);
            SCOPED_TRACE(label);
            const bool sent = AddWaypoint(plugin, label);
            const std::vector<std::string> messages = Drain(plugin);
            bool stored = false;
            for (const sim::StoredWaypoint& w : receiver->GetFirmware().Waypoints())
                stored = stored || w.label == label;
            switch (order.endings[i]) {
            case Ending::Sent:
                EXPECT_TRUE(sent);
                EXPECT_TRUE(stored);
                EXPECT_EQ(messages, std::vector<std::string>());
                break;
            case Ending::Refused:
                EXPECT_FALSE(sent);
                EXPECT_FALSE(stored);
                EXPECT_EQ(messages, std::vector<std::string>{
                                        "The receiver refuses the waypoint label \"" + label + "\"."});
                break;
            case Ending::TimedOut:
                EXPECT_FALSE(sent);
                EXPECT_EQ(messages, std::vector<std::string>{
                                        "The waypoint transfer has timed out. Please try again."});
                break;
            }
        }
    }
};

inline std::string OrderName(const ::testing::TestParamInfo<ReceiverOrder>& info) {
    return info.param.name;
}

}  // namespace fixtures
}  // namespace qxplugin

#endif
