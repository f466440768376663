// End-to-end cases that wait out the real 20-second transfer deadline.
#include <gtest/gtest.h>

#include "EndToEndHarness.h"

namespace qxplugin {
namespace {

class PluginEndToEndSlow : public fixtures::EndToEndTest {};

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

}  // namespace
}  // namespace qxplugin
