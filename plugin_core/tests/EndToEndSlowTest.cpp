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

using fixtures::Ending;
using fixtures::PluginReceiverOrder;
using fixtures::ReceiverOrder;

sim::Faults VerdictLost() {
    sim::Faults faults;
    faults.dropVerdict = 1;
    return faults;
}

// The first verdict held back 25 seconds, past the 20-second wait; the second queues behind
// it, or overtakes it.
sim::Faults LateVerdict(bool overtaken) {
    sim::Faults faults;
    faults.holdVerdict = 1;
    faults.heldVerdictDelay = boost::chrono::milliseconds(25000);
    faults.verdictsOvertakeHeld = overtaken;
    return faults;
}

// W1's verdict never comes in time, so W1 times out. W2 is held back until W1's verdict has
// come (late) or cannot be expected any more, so that it hears its own, as do W3 and W4.
TEST_P(PluginReceiverOrder, EachItemEndsAsTheReceiverStoredIt) {
    SendEachAndCompareWithTheReceiver();
}

const std::vector<Ending> kFirstTimesOut = {Ending::TimedOut, Ending::Refused, Ending::Sent,
                                            Ending::Sent};

INSTANTIATE_TEST_SUITE_P(
    AfterATimeOut, PluginReceiverOrder,
    ::testing::Values(ReceiverOrder{"verdict_lost", VerdictLost(), kFirstTimesOut},
                      ReceiverOrder{"late_verdict", LateVerdict(false), kFirstTimesOut},
                      ReceiverOrder{"late_verdict_overtaken", LateVerdict(true),
                                    kFirstTimesOut}),
    fixtures::OrderName);

}  // namespace
}  // namespace qxplugin
