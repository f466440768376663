/*
 * Drives DeviceInterface against a fake device library and checks what a caller can observe: the
 * result of each add, the queued sentences and their kinds, and what reached the receiver. A test
 * attaches first, since an add without a receiver is refused as not connected, then queues answers
 * or sets throw flags on the fake receiver to choose how the next adds end. With no answer queued
 * the fake completes the transfer. Drain empties the error queue, so that each later check sees
 * only what came after it. The library's call log shows the order in which managers are created
 * and released.
 */
#include <future>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "DeviceInterface.h"
#include "FakeDeviceManager.h"

namespace qxplugin {
namespace {

using fixtures::FakeDevice;
using fixtures::FakeDeviceLibrary;

const char* const kNotConnected =
    "Transfer failed. Not connected to a device. Click the Help button to view troubleshooting "
    "tips.";
const char* const kNotAvailable =
    "The device is not available. Click the Help button to view troubleshooting tips.";
const char* const kCouldNotCreate = "Could not create a device manager.";

std::string Utf8(const icu::UnicodeString& text) {
    std::string out;
    return text.toUTF8String(out);
}

// Goes by the count read at the start and not by an empty sentence, because a refusal with empty
// text is a real entry that must show up in the result.
std::vector<std::string> Drain(DeviceInterface& plugin) {
    std::vector<std::string> messages;
    for (int count = plugin.GetErrorCount(); count > 0; --count)
        messages.push_back(Utf8(plugin.GetNextError()));
    return messages;
}

// Latitude and label can be overridden because they are what the tests vary to provoke a failure:
// 91.0 is out of range, and u"" is refused as a missing label.
bool AddWaypoint(DeviceInterface& plugin, double latitude = 47.0,
                 const char16_t* label = u"Bridge") {
    return plugin.AddWaypoint(latitude, 8.0, icu::UnicodeString(label),
                              icu::UnicodeString(u"<p>Comment</p>"), 0);
}

// The spaces in "H " and " F" are deliberate: SentWaypointCarriesTheCleanedGeocache relies on them
// to show that header and footer are each trimmed.
bool AddGeocache(DeviceInterface& plugin, double latitude = 47.0,
                 const char16_t* label = u"GC12 Mill") {
    return plugin.AddGeocache(icu::UnicodeString(u"GC12"), icu::UnicodeString(label), latitude,
                              8.0, icu::UnicodeString(u"Multi-cache"),
                              icu::UnicodeString(u"H "), icu::UnicodeString(u"body"),
                              icu::UnicodeString(u" F"), 0);
}

// library_ is declared before installed_, which takes its address, and so is also destroyed after
// it. A plugin local to a test goes away before both, which matters because releasing its manager
// still writes to the library's log.
class DeviceInterfaceTest : public ::testing::Test {
protected:
    DeviceInterfaceTest() : installed_(&library_) {
        device_ = boost::make_shared<FakeDevice>("QX 60");
        library_.devices.push_back(device_);
    }
    // The library keeps only a weak pointer, so this is null once the plugin has let its manager
    // go. Call it while a plugin is attached.
    boost::shared_ptr<fixtures::FakeDeviceManager> Manager() { return library_.last.lock(); }

    FakeDeviceLibrary library_;
    fixtures::ScopedDeviceLibrary installed_;
    boost::shared_ptr<FakeDevice> device_;
};

TEST_F(DeviceInterfaceTest, ErrorQueueIsReadOldestFirstAndKeepsDuplicates) {
    DeviceInterface plugin;
    EXPECT_TRUE(plugin.GetNextError().isEmpty());
    EXPECT_EQ(plugin.GetErrorCount(), 0);
    EXPECT_FALSE(AddWaypoint(plugin));
    // The label is checked before the connection: nothing is attached here, yet the missing label
    // is what gets reported.
    EXPECT_FALSE(AddGeocache(plugin, 47.0, u""));
    EXPECT_FALSE(AddWaypoint(plugin));
    EXPECT_EQ(plugin.GetErrorCount(), 3);
    EXPECT_EQ(Drain(plugin), (std::vector<std::string>{kNotConnected,
                                                       "No label specified for geocache.",
                                                       kNotConnected}));
    EXPECT_TRUE(plugin.GetNextError().isEmpty());
    EXPECT_EQ(plugin.GetErrorCount(), 0);
}

TEST_F(DeviceInterfaceTest, EmptyLabelIsRefusedBeforeAnythingIsSent) {
    DeviceInterface plugin;
    plugin.AttachDevice();
    EXPECT_FALSE(AddWaypoint(plugin, 47.0, u""));
    EXPECT_FALSE(AddGeocache(plugin, 47.0, u""));
    EXPECT_EQ(Drain(plugin), (std::vector<std::string>{"No label specified for waypoint.",
                                                       "No label specified for geocache."}));
    EXPECT_EQ(device_->sends, 0);

    // Empty only after cleaning: sent, with an empty label.
    EXPECT_TRUE(AddWaypoint(plugin, 47.0, u"[b][/b]"));
    EXPECT_EQ(device_->sends, 1);
    // The label check looks at the text as passed in. "[b][/b]" is not empty at that point and
    // becomes empty only when its tags are removed.
    EXPECT_TRUE(device_->lastWaypoint->label.isEmpty());
}

TEST_F(DeviceInterfaceTest, AttachFailuresQueueOneMessageAndLeaveNoManager) {
    for (FakeDeviceLibrary::Mode mode :
         {FakeDeviceLibrary::ReturnsNothing, FakeDeviceLibrary::Throws,
          FakeDeviceLibrary::StartThrows}) {
        library_.mode = mode;
        // Clearing the log does not restart the numbering of managers. The third round therefore
        // expects number 3, the first two attempts having used up 1 and 2 although they yielded no
        // manager.
        library_.log.calls.clear();
        DeviceInterface plugin;
        plugin.AttachDevice();
        EXPECT_EQ(Drain(plugin), (std::vector<std::string>{kCouldNotCreate})) << mode;
        EXPECT_TRUE(plugin.GetDeviceModel().isEmpty());
        EXPECT_FALSE(AddWaypoint(plugin));
        EXPECT_EQ(Drain(plugin), (std::vector<std::string>{kNotConnected}));
        if (mode == FakeDeviceLibrary::StartThrows) {
            // The manager that could not start is let go at once.
            EXPECT_EQ(library_.log.calls,
                      (std::vector<std::string>{"Create 3", "Start 3", "RemoveObserver 3",
                                                "Stop 3", "Destroy 3"}));
        }
    }
    // Having no library installed at all must read the same to the caller as a library that fails
    // to create a manager.
    SetDeviceLibrary(nullptr);
    DeviceInterface plugin;
    plugin.AttachDevice();
    EXPECT_EQ(Drain(plugin), (std::vector<std::string>{kCouldNotCreate}));
}

// The inner block ends the plugin's life while the log can still be examined.
TEST_F(DeviceInterfaceTest, AttachTwiceReleasesTheFirstManagerAndDestructionTheSecond) {
    {
        DeviceInterface plugin;
        plugin.AttachDevice();
        plugin.AttachDevice();
        EXPECT_EQ(Utf8(plugin.GetDeviceModel()), "QX 60");
        EXPECT_EQ(plugin.GetErrorCount(), 0);
        // The first manager has to be gone before the second is created, so that two never exist
        // side by side. Within a release the observer is removed before the stop, so it is no
        // longer registered while the manager shuts down.
        EXPECT_EQ(library_.log.calls,
                  (std::vector<std::string>{"Create 1", "Start 1", "RemoveObserver 1", "Stop 1",
                                            "Destroy 1", "Create 2", "Start 2"}));
        library_.log.calls.clear();
    }
    EXPECT_EQ(library_.log.calls,
              (std::vector<std::string>{"RemoveObserver 2", "Stop 2", "Destroy 2"}));
}

TEST_F(DeviceInterfaceTest, UnattachReleasesTheManagerAndWritesNothing) {
    DeviceInterface plugin;
    plugin.UnattachDevice();
    // Unattaching without a manager must not reach the library.
    EXPECT_TRUE(library_.log.calls.empty());
    plugin.AttachDevice();
    plugin.UnattachDevice();
    EXPECT_EQ(library_.log.calls,
              (std::vector<std::string>{"Create 1", "Start 1", "RemoveObserver 1", "Stop 1",
                                        "Destroy 1"}));
    EXPECT_TRUE(plugin.GetDeviceModel().isEmpty());
    EXPECT_EQ(plugin.GetErrorCount(), 0);
    EXPECT_FALSE(AddWaypoint(plugin));
    EXPECT_EQ(Drain(plugin), (std::vector<std::string>{kNotConnected}));
}

TEST_F(DeviceInterfaceTest, EveryAddGetsItsOwnVerdict) {
    DeviceInterface plugin;
    plugin.AttachDevice();
    // Answers are used up in order, one per add. The loop sends waypoints at even and geocaches at
    // odd positions, so the refusals at positions 1, 3 and 4 hit a geocache, a geocache and a
    // waypoint.
    device_->QueueAnswer(FakeDevice::Complete);
    device_->QueueAnswer(FakeDevice::Refuse, "Waypoint memory is full.");
    device_->QueueAnswer(FakeDevice::Complete);
    device_->QueueAnswer(FakeDevice::Refuse, "");
    device_->QueueAnswer(FakeDevice::Refuse, "Name in use.");
    device_->QueueAnswer(FakeDevice::Complete);
    std::vector<bool> verdicts;
    for (int i = 0; i < 6; ++i)
        verdicts.push_back(i % 2 ? AddGeocache(plugin) : AddWaypoint(plugin));
    EXPECT_EQ(verdicts, (std::vector<bool>{true, false, true, false, false, true}));
    // A refusal's own text is queued unchanged, even when it is empty.
    EXPECT_EQ(Drain(plugin),
              (std::vector<std::string>{"Waypoint memory is full.", "", "Name in use."}));
    // A refused add still counts as sent, since the refusal is the receiver's reply. The observer
    // count of zero shows that each add unregistered its observer, whatever the verdict.
    EXPECT_EQ(device_->sends, 6);
    EXPECT_EQ(device_->ObserverCount(), 0u);
}

TEST_F(DeviceInterfaceTest, SentWaypointCarriesTheCleanedGeocache) {
    DeviceInterface plugin;
    plugin.AttachDevice();
    // Six characters is an exact fit: "H" + "body" + "F" is 1 + 4 + 1. With the edge spaces kept
    // it would be 2 + 4 + 2 = 8, and the body would have to lose some.
    device_->maxComment = 6;
    EXPECT_TRUE(AddGeocache(plugin));
    const auto& waypoint = *device_->lastWaypoint;
    EXPECT_EQ(Utf8(waypoint.label), "GC12 Mill");
    EXPECT_EQ(waypoint.symbol, 161);
    // Header and footer are cleaned on their own (their edge spaces go), the body gives way.
    EXPECT_EQ(Utf8(waypoint.comment), "HbodyF");
}

TEST_F(DeviceInterfaceTest, FailuresWhileSendingBecomeTheirMessagesAndUnregister) {
    DeviceInterface plugin;
    plugin.AttachDevice();

    // 91 and -91 lie just past either pole. A bad position is reported with the same sentence as a
    // failed send.
    EXPECT_FALSE(AddWaypoint(plugin, 91.0));
    EXPECT_FALSE(AddGeocache(plugin, -91.0));
    // Each flag is cleared before the next is set, so that every add meets exactly one cause of
    // failure.
    device_->throwOnSend = true;
    EXPECT_FALSE(AddWaypoint(plugin));
    device_->throwOnSend = false;
    device_->throwOnCreate = true;
    EXPECT_FALSE(AddGeocache(plugin));
    device_->throwOnCreate = false;
    device_->throwOnAddObserver = true;
    EXPECT_FALSE(AddGeocache(plugin));

    const std::string sending =
        " to device. Please try again. Click the Help button to view troubleshooting tips.";
    EXPECT_EQ(Drain(plugin),
              (std::vector<std::string>{"Error sending waypoint" + sending,
                                        "Error sending geocache" + sending,
                                        "Error sending waypoint" + sending,
                                        "Error sending geocache" + sending,
                                        "Could not monitor waypoint transfer status."}));
    // The last add failed only in registering its observer and still sent nothing, so registration
    // has to come before sending. In the other order a verdict could arrive with nobody listening.
    EXPECT_EQ(device_->sends, 0);
    EXPECT_EQ(device_->ObserverCount(), 0u);

    // A failure while sending does not mark the receiver as failed: the next add works without a
    // new attach.
    device_->throwOnAddObserver = false;
    EXPECT_TRUE(AddWaypoint(plugin));
}

// Beside each sentence the queue keeps what kind of failure it reports, so that a caller that
// acts on failures never has to match the English; a receiver's own words are its refusal even
// when they read like one of the core's sentences.
TEST_F(DeviceInterfaceTest, EachQueuedSentenceCarriesItsKind) {
    DeviceInterface plugin;
    std::vector<FailureKind> kinds;
    auto drain = [&] {
        while (plugin.GetErrorCount() > 0) {
            // The kind must be read before GetNextError, which removes the entry together with its
            // kind.
            kinds.push_back(plugin.PeekNextErrorKind());
            plugin.GetNextError();
        }
        EXPECT_EQ(plugin.PeekNextErrorKind(), FailureKind::None);
    };
    EXPECT_FALSE(AddWaypoint(plugin));
    plugin.AttachDevice();
    EXPECT_FALSE(AddWaypoint(plugin, 47.0, u""));
    EXPECT_FALSE(AddWaypoint(plugin, 91.0));
    device_->throwOnAddObserver = true;
    EXPECT_FALSE(AddGeocache(plugin));
    device_->throwOnAddObserver = false;
    // The text is word for word that of kNotAvailable, yet the expected kind is ReceiverRefused:
    // the kind follows from where the sentence came from, not from its wording.
    device_->QueueAnswer(FakeDevice::Refuse, "The device is not available. Click the Help button to view "
                                             "troubleshooting tips.");
    EXPECT_FALSE(AddWaypoint(plugin));
    drain();
    // Fetched only after AttachDevice, since there is no manager to point to before that.
    boost::weak_ptr<fixtures::FakeDeviceManager> manager = Manager();
    device_->onFailure = [manager, this] {
        if (auto alive = manager.lock()) alive->Fail(device_);
    };
    device_->QueueAnswer(FakeDevice::FailDevice);
    EXPECT_FALSE(AddWaypoint(plugin));
    EXPECT_FALSE(AddWaypoint(plugin));  // refused at once: the receiver failed
    drain();
    EXPECT_EQ(kinds, (std::vector<FailureKind>{FailureKind::NotConnected, FailureKind::NoLabel,
                                               FailureKind::SendingFailed, FailureKind::CouldNotMonitor,
                                               FailureKind::ReceiverRefused, FailureKind::DeviceNotAvailable,
                                               FailureKind::DeviceNotAvailable}));

    SetDeviceLibrary(nullptr);
    DeviceInterface unbound;
    unbound.AttachDevice();
    EXPECT_EQ(unbound.PeekNextErrorKind(), FailureKind::NoDeviceManager);
}

TEST_F(DeviceInterfaceTest, FailedReceiverIsRefusedAtOnceUntilTheNextAttach) {
    DeviceInterface plugin;
    plugin.AttachDevice();
    // The failure is posted from another thread, as a device library would do it. Joining before
    // the first add makes sure the failure is already recorded when the add looks for it.
    boost::thread library([this] { Manager()->Fail(device_); });
    library.join();

    EXPECT_FALSE(AddWaypoint(plugin));
    EXPECT_FALSE(AddGeocache(plugin));
    EXPECT_EQ(Drain(plugin), (std::vector<std::string>{kNotAvailable, kNotAvailable}));
    EXPECT_EQ(device_->sends, 0);
    // The failed receiver stays attached until it is removed or replaced.
    EXPECT_EQ(Utf8(plugin.GetDeviceModel()), "QX 60");

    // The library hands out the same device object again, so it is the new attach that lifts the
    // refusal and not a different receiver.
    plugin.AttachDevice();
    EXPECT_TRUE(AddWaypoint(plugin));
    EXPECT_EQ(plugin.GetErrorCount(), 0);
}

TEST_F(DeviceInterfaceTest, ReceiverFailingDuringTheTransferEndsTheWaitAtOnce) {
    DeviceInterface plugin;
    plugin.AttachDevice();
    // Weak: the manager holds the device, which holds this callback.
    boost::weak_ptr<fixtures::FakeDeviceManager> manager = Manager();
    device_->onFailure = [manager, this] {
        if (auto alive = manager.lock()) alive->Fail(device_);
    };
    device_->QueueAnswer(FakeDevice::FailDevice);
    // The add runs on its own thread so that the test can time it. Five seconds is well under the
    // 20-second transfer deadline, so finishing in time shows that the failure ended the wait and
    // not the time-out. If the check fails, the future's destructor still waits for the add to
    // return, which keeps plugin alive for as long as it is used.
    std::future<bool> verdict = std::async(std::launch::async, [&] { return AddWaypoint(plugin); });
    ASSERT_EQ(verdict.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(verdict.get());
    EXPECT_EQ(Drain(plugin), (std::vector<std::string>{kNotAvailable}));
    EXPECT_EQ(device_->ObserverCount(), 0u);
}

// The failure belongs to the receiver that failed: another one's failure refuses nothing on
// the attached receiver, whether it comes between two adds or during one.
TEST_F(DeviceInterfaceTest, AnotherReceiversFailureLeavesTheAttachedOneUsable) {
    auto other = boost::make_shared<FakeDevice>("QX 50");
    library_.devices.insert(library_.devices.begin(), other);  // ready first, so not attached
    DeviceInterface plugin;
    plugin.AttachDevice();
    ASSERT_EQ(Utf8(plugin.GetDeviceModel()), "QX 60");
    boost::weak_ptr<fixtures::FakeDeviceManager> manager = Manager();

    // First case: the other receiver fails while no transfer is running, and the next add must
    // still go through.
    boost::thread library([&] { Manager()->Fail(other); });
    library.join();
    EXPECT_TRUE(AddWaypoint(plugin));

    // Second case: the other receiver fails in the middle of a transfer to the attached one. The
    // completion that follows must decide the add.
    device_->onFailure = [manager, other] {
        if (auto alive = manager.lock()) alive->Fail(other);
    };
    device_->QueueAnswer(FakeDevice::FailThenComplete);
    EXPECT_TRUE(AddGeocache(plugin));
    EXPECT_TRUE(AddWaypoint(plugin));
    EXPECT_EQ(plugin.GetErrorCount(), 0);
    // All three adds reached the attached receiver; none was refused up front.
    EXPECT_EQ(device_->sends, 3);
}

// A Transfer Complete after the attached receiver's failure, within the same wait, does not
// make the add a success, and the next add is refused with the failure's sentence.
TEST_F(DeviceInterfaceTest, FailureFollowedByACompletionInOneWaitStillFails) {
    DeviceInterface plugin;
    plugin.AttachDevice();
    boost::weak_ptr<fixtures::FakeDeviceManager> manager = Manager();
    device_->onFailure = [manager, this] {
        if (auto alive = manager.lock()) alive->Fail(device_);
    };
    device_->QueueAnswer(FakeDevice::FailThenComplete);
    EXPECT_FALSE(AddWaypoint(plugin));
    device_->JoinAnswers();  // the completion has been delivered too
    // Without the join above, the completion might arrive only after this add, and the test would
    // not show that a late completion leaves the receiver refused.
    EXPECT_FALSE(AddGeocache(plugin));
    EXPECT_EQ(Drain(plugin), (std::vector<std::string>{kNotAvailable, kNotAvailable}));
    // Only the first add was sent. The second is turned away before anything goes to the receiver.
    EXPECT_EQ(device_->sends, 1);
}

TEST_F(DeviceInterfaceTest, RemovedReceiverIsNoLongerAttached) {
    DeviceInterface plugin;
    plugin.AttachDevice();
    auto other = boost::make_shared<FakeDevice>("QX 50");
    Manager()->Remove(other);
    EXPECT_TRUE(plugin.GetDeviceModel().isEmpty());
    // With no receiver attached the sentence is the one for not connected, as opposed to the one
    // for a receiver that is attached but has failed.
    EXPECT_FALSE(AddWaypoint(plugin));
    EXPECT_EQ(Drain(plugin), (std::vector<std::string>{kNotConnected}));
    // The manager is still running after the removal, so a receiver that becomes ready is taken up
    // without another AttachDevice.
    Manager()->Ready(other);
    EXPECT_EQ(Utf8(plugin.GetDeviceModel()), "QX 50");
}

}  // namespace
}  // namespace qxplugin
