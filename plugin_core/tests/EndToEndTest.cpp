/*
 * Follows a page's call from DeviceInterface across the temporary bus into a simulated receiver's
 * memory, and compares the call's result, the queued error messages and the waypoints that the
 * receiver ends up holding. An add waits for the receiver's verdict, so its result can be checked
 * straight away; a receiver that comes or goes between calls is noticed only while DispatchUntil
 * runs the message loop. Drain empties the message queue, so a later count of zero speaks only for
 * the calls made since. The parameterized suite at the end repeats one batch of waypoints under
 * different orders of acknowledgement and verdict.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "EndToEndHarness.h"

namespace qxplugin {
namespace {

using fixtures::DispatchUntil;
using fixtures::Drain;
using fixtures::Utf8;
using Strings = std::vector<std::string>;

// Expected twice in the unplugging test: once when the running wait is cut short, and again when
// the next add is turned away.
const char* const kNotAvailable =
    "The device is not available. Click the Help button to view troubleshooting tips.";

// Adds nothing to the fixture except a suite name. The bus is shared by the whole program, so a
// test must not leave a receiver plugged in: NoReceiverThenOnePluggedInLater counts on finding the
// bus empty.
class PluginEndToEnd : public fixtures::EndToEndTest {};

TEST_F(PluginEndToEnd, AttachesAndSendsAWaypointAndAGeocache) {
    auto receiver = Plug("qx-a", Receiver("QX 320", "QX000001"));
    DeviceInterface plugin;
    // Nothing is attached yet although a receiver is on the bus, so the add must fail without
    // reaching it. The stored count of 2 further down confirms that this waypoint did not arrive.
    EXPECT_FALSE(AddWaypoint(plugin, "Too early"));
    EXPECT_EQ(Drain(plugin), (Strings{"Transfer failed. Not connected to a device. Click the "
                                      "Help button to view troubleshooting tips."}));

    plugin.AttachDevice();
    EXPECT_EQ(plugin.GetErrorCount(), 0);
    EXPECT_EQ(Utf8(plugin.GetDeviceModel()), "QX 320");

    EXPECT_TRUE(AddWaypoint(plugin, "Old <b>Bridge</b>"));
    EXPECT_TRUE(plugin.AddGeocache(
        icu::UnicodeString(u"GC1A2B"), icu::UnicodeString(u"GC1A2B Mill"), -33.5, 151.25,
        icu::UnicodeString(u"multi-cache"), icu::UnicodeString(u"<h3>Multi</h3>"),
        icu::UnicodeString(u"Count the <i>windows</i>&nbsp;&amp; go."),
        icu::UnicodeString(u"<br>[b]Good luck[/b]"), 0));
    EXPECT_EQ(plugin.GetErrorCount(), 0);

    const std::vector<sim::StoredWaypoint> stored = receiver->GetFirmware().Waypoints();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].label, "Old Bridge");
    EXPECT_EQ(stored[0].comment, "\r\n\r\nBy the bridge.");
    // Positions travel in units of 1e-8 radian, about 5.7e-7 degree, so a tolerance of 1e-6 allows
    // for the fraction lost in conversion but not for two whole units.
    EXPECT_NEAR(stored[0].LatitudeDegrees(), 47.5, 1e-6);
    EXPECT_EQ(stored[1].label, "GC1A2B Mill");
    EXPECT_EQ(stored[1].symbol, 161);
    // Short description, long description and hint end up in one comment in that order, with tags
    // and BBCode removed, entities decoded and breaks turned into CR LF.
    EXPECT_EQ(stored[1].comment, "\r\nMulti\r\nCount the windows & go.\r\nGood luck");
    EXPECT_NEAR(stored[1].LongitudeDegrees(), 151.25, 1e-6);
}

// What the receiver stores of text a page wrote with invisible characters and decomposed
// accents: the invisible ones vanish instead of each becoming a "?", and an accent written as a
// combining mark keeps its letter accented. Labels and comments alike, in ISO-8859-1 bytes.
TEST_F(PluginEndToEnd, StoresTextAsThePageWroteItWithoutInvisibleCharacters) {
    auto receiver = Plug("qx-text");
    DeviceInterface plugin;
    plugin.AttachDevice();
    ASSERT_EQ(plugin.GetErrorCount(), 0);
    const struct {
        const char* page;    // UTF-8
        const char* stored;  // ISO-8859-1
    } cases[] = {
        {"Caf\xC3\xA9\xE2\x80\x8B", "Caf\xE9"},                        // zero-width space
        {"I \xE2\x9D\xA4\xEF\xB8\x8F it", "I ? it"},                     // heart, variation selector
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", "???"},  // family: 3 people, 2 joiners
        {"Cafe\xCC\x81 Zu\xCC\x88rich", "Caf\xE9 Z\xFCrich"},             // e and u with combining marks
        {"soft\xC2\xADhyphen", "soft\xADhyphen"},                            // ISO-8859-1 stays as written
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        // The count so far goes into the label, giving "L0 ", "L1 " and so on. The receiver
        // replaces a waypoint whose label it already holds, so distinct labels are what make the
        // size grow by exactly one per case.
        const std::size_t before = receiver->GetFirmware().Waypoints().size();
        const std::string label = std::string("L") + std::to_string(before) + " " + c.page;
        ASSERT_TRUE(AddWaypoint(plugin, label, 47.5, c.page));
        const std::vector<sim::StoredWaypoint> stored = receiver->GetFirmware().Waypoints();
        ASSERT_EQ(stored.size(), before + 1);
        EXPECT_EQ(stored.back().label, "L" + std::to_string(before) + " " + c.stored);
        EXPECT_EQ(stored.back().comment, c.stored);
    }
    EXPECT_EQ(plugin.GetErrorCount(), 0);
}

TEST_F(PluginEndToEnd, EmptyLabelsAndABadLatitude) {
    auto receiver = Plug("qx-b");
    DeviceInterface plugin;
    plugin.AttachDevice();
    // Both adds are stopped before anything is stored, and their messages stay queued until the
    // single Drain, which therefore also checks their order. A latitude of 91 lies beyond the
    // pole.
    EXPECT_FALSE(AddWaypoint(plugin, ""));
    EXPECT_FALSE(AddWaypoint(plugin, "Lat", 91.0));
    EXPECT_EQ(Drain(plugin), (Strings{"No label specified for waypoint.",
                                      "Error sending waypoint to device. Please try again. Click "
                                      "the Help button to view troubleshooting tips."}));
    EXPECT_TRUE(receiver->GetFirmware().Waypoints().empty());

    // Empty only once cleaned: sent as it is.
    EXPECT_TRUE(AddWaypoint(plugin, "[b][/b]"));
    const auto stored = receiver->GetFirmware().Waypoints();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].label, "");
}

// The pattern sent, refused, sent, sent, refused, sent does not match itself when shifted by one
// place, so a verdict credited to the neighbouring waypoint would show. Six adds with two refusals
// leave four stored.
TEST_F(PluginEndToEnd, RefusalsAndSuccessesEachGetTheirOwnVerdict) {
    sim::Config config = Receiver("QX 320", "qx-c");
    config.refusedLabels = {"Refused"};
    auto receiver = Plug("qx-c", config);
    DeviceInterface plugin;
    plugin.AttachDevice();
    std::vector<bool> verdicts;
    for (const char* label : {"One", "Refused", "Two", "Three", "Refused", "Four"})
        verdicts.push_back(AddWaypoint(plugin, label));
    EXPECT_EQ(verdicts, (std::vector<bool>{true, false, true, true, false, true}));
    const std::string refusal = "The receiver refuses the waypoint label \"Refused\".";
    EXPECT_EQ(Drain(plugin), (Strings{refusal, refusal}));
    EXPECT_EQ(receiver->GetFirmware().Waypoints().size(), 4u);
}

TEST_F(PluginEndToEnd, AttachTwiceKeepsWorking) {
    auto receiver = Plug("qx-d");
    DeviceInterface plugin;
    plugin.AttachDevice();
    plugin.AttachDevice();
    EXPECT_EQ(plugin.GetErrorCount(), 0);
    EXPECT_EQ(Utf8(plugin.GetDeviceModel()), "QX 320");
    EXPECT_TRUE(AddWaypoint(plugin, "After two attaches"));
    plugin.UnattachDevice();
    EXPECT_TRUE(plugin.GetDeviceModel().isEmpty());
    EXPECT_EQ(plugin.GetErrorCount(), 0);
}

TEST_F(PluginEndToEnd, NoReceiverThenOnePluggedInLater) {
    DeviceInterface plugin;
    plugin.AttachDevice();
    EXPECT_EQ(Drain(plugin),
              (Strings{"No device found. Click the Help button to view troubleshooting tips."}));

    // AttachDevice is not called again: the attach that found nothing still lets a later arrival
    // be taken up, provided the message loop runs.
    auto receiver = Plug("qx-late");
    EXPECT_TRUE(DispatchUntil([&] { return !plugin.GetDeviceModel().isEmpty(); },
                              boost::chrono::seconds(10)));
    EXPECT_TRUE(AddWaypoint(plugin, "Late"));
    EXPECT_EQ(plugin.GetErrorCount(), 0);
}

TEST_F(PluginEndToEnd, TheReceiverReadyLastIsAttached) {
    auto first = Plug("qx-first", Receiver("QX 210", "S1"));
    DeviceInterface plugin;
    plugin.AttachDevice();
    EXPECT_EQ(Utf8(plugin.GetDeviceModel()), "QX 210");

    // The second receiver takes over without a new attach. The different model names make the
    // change visible, and the stored counts below prove which of the two the waypoint went to.
    auto second = Plug("qx-second", Receiver("QX 640", "S2"));
    EXPECT_TRUE(DispatchUntil([&] { return Utf8(plugin.GetDeviceModel()) == "QX 640"; },
                              boost::chrono::seconds(10)));
    EXPECT_TRUE(AddWaypoint(plugin, "To the second"));
    EXPECT_TRUE(first->GetFirmware().Waypoints().empty());
    EXPECT_EQ(second->GetFirmware().Waypoints().size(), 1u);

    // Removing the receiver that is not attached still clears the attachment.
    first->Unplug();
    EXPECT_TRUE(DispatchUntil([&] { return plugin.GetDeviceModel().isEmpty(); },
                              boost::chrono::seconds(10)));
}

TEST_F(PluginEndToEnd, ReceiverUnpluggedMidTransferEndsTheWaitAndStaysUnavailable) {
    sim::Config config = Receiver("QX 320", "qx-gone");
    // The receiver vanishes on taking the Input Waypoint, before acknowledging or storing it, so
    // the waiting add can only end through the unplugging itself.
    config.faults.unplugAfter.messageId = sim::kMsgInputWaypoint;
    auto receiver = Plug("qx-gone", config);
    DeviceInterface plugin;
    plugin.AttachDevice();
    ASSERT_FALSE(plugin.GetDeviceModel().isEmpty());

    EXPECT_FALSE(AddWaypoint(plugin, "Lost"));
    EXPECT_EQ(Drain(plugin), (Strings{kNotAvailable}));
    // The receiver has failed: the next add says so at once, without sending or waiting.
    EXPECT_FALSE(AddWaypoint(plugin, "Still lost"));
    EXPECT_EQ(Drain(plugin), (Strings{kNotAvailable}));

    // The failed receiver is taken away before another is plugged in under a new name; the
    // explicit attach then has just one candidate and must clear the earlier failure.
    receiver.reset();
    auto again = Plug("qx-back");
    plugin.AttachDevice();
    EXPECT_EQ(plugin.GetErrorCount(), 0);
    EXPECT_TRUE(AddWaypoint(plugin, "Back"));
}

using fixtures::Ending;
using fixtures::PluginReceiverOrder;
using fixtures::ReceiverOrder;

// The verdict reaches the host before the Transfer Ack of the request it answers.
sim::Faults AcksAfterAnswers() {
    sim::Faults faults;
    faults.acksAfterAnswers = true;
    return faults;
}

sim::Faults AcksLost() {
    sim::Faults faults;
    faults.dropAcks = true;  // each request is sent three times, applied once
    return faults;
}

// While no item was given up, verdicts answer the items in the order they were sent, whether
// each one's Transfer Ack came first or not at all.
TEST_P(PluginReceiverOrder, EachItemEndsAsTheReceiverStoredIt) {
    SendEachAndCompareWithTheReceiver();
}

// Endings for W1 to W4. Only W2 is in the receiver's refused labels, hence the single Refused in
// second place.
const std::vector<Ending> kEachAnswered = {Ending::Sent, Ending::Refused, Ending::Sent, Ending::Sent};

// The cases share the same expected endings, because the order or loss of acknowledgements must
// not change the outcome. OrderName turns each case's name into part of the test name, so the
// names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    InTime, PluginReceiverOrder,
    ::testing::Values(ReceiverOrder{"ack_then_verdict", sim::Faults(), kEachAnswered},
                      ReceiverOrder{"verdict_then_ack", AcksAfterAnswers(), kEachAnswered},
                      ReceiverOrder{"ack_lost", AcksLost(), kEachAnswered}),
    fixtures::OrderName);

}  // namespace
}  // namespace qxplugin
