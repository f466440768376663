// End-to-end cases that wait out the real 20-second transfer deadline.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EndToEndHarness.h"

namespace qxplugin {
namespace {

using fixtures::Drain;
using fixtures::Utf8;
using Strings = std::vector<std::string>;

const char* const kNotAvailable =
    "The device is not available. Click the Help button to view troubleshooting tips.";
const char* const kTimedOut = "The waypoint transfer has timed out. Please try again.";

class PluginEndToEndSlow : public fixtures::EndToEndTest {
protected:
    struct Outcome {
        bool sent;
        Strings messages;
    };
    std::vector<Outcome> SendItems(DeviceInterface& plugin, int count) {
        std::vector<Outcome> outcomes;
        for (int i = 1; i <= count; ++i) {
            bool sent = AddWaypoint(plugin, "W" + std::to_string(i));
            outcomes.push_back(Outcome{sent, Drain(plugin)});
        }
        return outcomes;
    }
    static bool Stored(const sim::VirtualBusReceiver& receiver, const std::string& label) {
        for (const sim::StoredWaypoint& w : const_cast<sim::VirtualBusReceiver&>(receiver)
                                                .GetFirmware()
                                                .Waypoints())
            if (w.label == label) return true;
        return false;
    }
};

TEST_F(PluginEndToEndSlow, ReceiverThatNeverAnswersTimesOut) {
    sim::Config config = Receiver("QX 320", "qx-silent");
    auto receiver = Plug("qx-silent", config);
    DeviceInterface plugin;
    plugin.AttachDevice();
    ASSERT_FALSE(plugin.GetDeviceModel().isEmpty());
    sim::Faults faults;
    faults.neverAnswer = true;
    receiver->GetFirmware().SetFaults(faults);

    EXPECT_FALSE(plugin.AddGeocache(icu::UnicodeString(u"GC9"), icu::UnicodeString(u"Silent"),
                                    1.0, 2.0, icu::UnicodeString(u"Traditional Cache"),
                                    icu::UnicodeString(), icu::UnicodeString(u"body"),
                                    icu::UnicodeString(), 0));
    EXPECT_EQ(fixtures::Drain(plugin),
              (std::vector<std::string>{"The geocache transfer has timed out. Please try again."}));

    // The time-out does not stick: the next transfer waits for its own answer.
    receiver->GetFirmware().SetFaults(sim::Faults());
    EXPECT_TRUE(AddWaypoint(plugin, "Heard"));
}

// A receiver slow to wake lets the first round of Version Requests go unheard; the attach
// gives it one more round within its wait, and one deaf for longer still attaches through the
// next round, without being plugged in again.
TEST_F(PluginEndToEndSlow, ReceiverDeafAtFirstIsIdentifiedByAnotherRound) {
    sim::Config config = Receiver("QX 320", "qx-deaf");
    config.faults.deafFor = boost::chrono::milliseconds(3500);
    auto receiver = Plug("qx-deaf", config);
    DeviceInterface plugin;
    plugin.AttachDevice();
    EXPECT_EQ(plugin.GetErrorCount(), 0);
    EXPECT_EQ(Utf8(plugin.GetDeviceModel()), "QX 320");
    EXPECT_TRUE(AddWaypoint(plugin, "Awake"));

    sim::Faults longer;
    longer.deafFor = boost::chrono::milliseconds(7000);
    receiver->GetFirmware().SetFaults(longer);
    plugin.AttachDevice();
    EXPECT_EQ(Drain(plugin),
              (Strings{"No device found. Click the Help button to view troubleshooting tips."}));
    plugin.AttachDevice();
    EXPECT_EQ(plugin.GetErrorCount(), 0);
    EXPECT_TRUE(AddWaypoint(plugin, "Awake again"));
    EXPECT_EQ(receiver->GetFirmware().Waypoints().size(), 2u);
}

// A receiver that froze after taking the third waypoint: that one times out, the next finds the
// receiver silent and every remaining one is refused at once, with the same sentences on
// every run.
TEST_F(PluginEndToEndSlow, FrozenReceiverEndsTheBatchAfterOneTimeOut) {
    sim::Config config = Receiver("QX 320", "qx-frozen");
    config.faults.stallAfter.messageId = sim::kMsgInputWaypoint;
    config.faults.stallAfter.occurrence = 3;
    auto receiver = Plug("qx-frozen", config);
    DeviceInterface plugin;
    plugin.AttachDevice();
    ASSERT_EQ(plugin.GetErrorCount(), 0);

    const std::vector<Outcome> outcomes = SendItems(plugin, 20);
    for (size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE("W" + std::to_string(i + 1));
        EXPECT_EQ(outcomes[i].sent, i < 2);
        const Strings expected = i < 2 ? Strings() : i == 2 ? Strings{kTimedOut} : Strings{kNotAvailable};
        EXPECT_EQ(outcomes[i].messages, expected);
    }
    const auto stored = receiver->GetFirmware().Waypoints();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].label, "W1");
    EXPECT_EQ(stored[1].label, "W2");
}

// The receiver refuses W2 and W4 and holds back its first verdict past the 20-second wait: for
// 25 seconds with the others queueing behind it, for 25 seconds with the others overtaking it,
// or as a line one verdict late from then on. Whatever arrives, each item ends with its own
// true outcome or as timed out, and never as sent when the receiver did not store it.
struct LateVerdict {
    const char* name;
    int heldMilliseconds;
    bool overtaken;
    int items;
};

void PrintTo(const LateVerdict& fault, std::ostream* out) { *out << fault.name; }

class PluginLateVerdict : public PluginEndToEndSlow,
                          public ::testing::WithParamInterface<LateVerdict> {};

TEST_P(PluginLateVerdict, EveryItemEndsWithItsOwnOutcomeOrTimedOut) {
    const LateVerdict& fault = GetParam();
    const std::string name = std::string("qx-late-") + fault.name;
    sim::Config config = Receiver("QX 320", name);
    config.refusedLabels = {"W2", "W4"};
    config.faults.holdVerdict = 1;
    config.faults.heldVerdictDelay = boost::chrono::milliseconds(fault.heldMilliseconds);
    config.faults.verdictsOvertakeHeld = fault.overtaken;
    auto receiver = Plug(name, config);
    DeviceInterface plugin;
    plugin.AttachDevice();
    ASSERT_EQ(plugin.GetErrorCount(), 0);

    const std::vector<Outcome> outcomes = SendItems(plugin, fault.items);
    int timedOut = 0;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const std::string label = "W" + std::to_string(i + 1);
        SCOPED_TRACE(label);
        const bool stored = Stored(*receiver, label);
        if (outcomes[i].sent) {
            EXPECT_TRUE(stored);
            EXPECT_TRUE(outcomes[i].messages.empty());
        } else if (outcomes[i].messages == Strings{kTimedOut}) {
            ++timedOut;
        } else {
            EXPECT_EQ(outcomes[i].messages,
                      (Strings{"The receiver refuses the waypoint label \"" + label + "\"."}));
            EXPECT_FALSE(stored);
        }
    }
    // The held verdict cannot be waited for; the items after the ones in doubt get their own.
    EXPECT_EQ(outcomes[0].messages, (Strings{kTimedOut}));
    if (fault.heldMilliseconds > 0) {
        EXPECT_LE(timedOut, 2);
        EXPECT_TRUE(outcomes[2].sent);
        EXPECT_FALSE(outcomes[3].sent);
        EXPECT_TRUE(outcomes[4].sent);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PluginLateVerdict,
    ::testing::Values(LateVerdict{"queued", 25000, false, 5},
                      LateVerdict{"overtaken", 25000, true, 5},
                      LateVerdict{"lagging", 0, false, 3}),
    [](const ::testing::TestParamInfo<LateVerdict>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qxplugin
