#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DeviceManagerImpl.h"
#include "FakeReceiverSource.h"
#include "MessageWindows.h"
#include "ReceiverIds.h"

namespace dmGantry {
namespace {

using boost::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using fakes::EventLog;
using fakes::FakeReceiver;
using fakes::FakeReceiverSource;
using fakes::Utf8;

// %04X pads each id to four upper-case hex digits, so 0x1A would print as 001A. A suffix starting
// with a backslash opens a new part of the id; one such as &COL01\x first extends the vendor and
// product part.
std::string InstanceId(const std::string& suffix) {
    char pair[32];
    std::snprintf(pair, sizeof pair, "VID_%04X&PID_%04X", ReceiverVendorId, ReceiverProductId);
    return std::string("HID\\") + pair + suffix;
}

// A fake receiver stores its device path as its product name, so the product is enough to tell
// receivers apart in the log.
std::string PathOf(const boost::shared_ptr<Device>& device) { return Utf8(device->GetProduct()); }

// Logs each callback as name, event and path, for example "o0 arrived /a". Attach has to come
// first, because Record uses log_ without a null check.
class RecordingObserver : public DeviceLifecycleObserver {
public:
    using Hook = std::function<void(const std::string& event, const boost::shared_ptr<Device>&)>;

    void Attach(EventLog* log, const std::string& name) {
        log_ = log;
        name_ = name;
    }
    // Runs inside the callback after the log line is written, so what a hook causes by calling
    // back into the manager is logged after the event itself. An exception thrown here goes on to
    // the manager.
    Hook hook;
    // While set, each callback adds its device to held, which keeps the receiver alive after the
    // manager has let go of it.
    bool holdDevices = false;
    std::vector<boost::shared_ptr<Device> > held;
    // Written without a lock, so it is read only after the thread that made the callback has been
    // joined.
    boost::thread::id lastThread;

    void DeviceArrived(boost::shared_ptr<Device> device) override { Record("arrived", device); }
    void DeviceReady(boost::shared_ptr<Device> device) override { Record("ready", device); }
    void DeviceFailed(boost::shared_ptr<Device> device) override { Record("failed", device); }
    void DeviceRemoved(boost::shared_ptr<Device> device) override { Record("removed", device); }

private:
    void Record(const std::string& event, const boost::shared_ptr<Device>& device) {
        lastThread = boost::this_thread::get_id();
        log_->Add(name_ + " " + event + " " + PathOf(device));
        if (holdDevices)
            held.push_back(device);
        if (hook)
            hook(event, device);
    }

    EventLog* log_ = nullptr;
    std::string name_;
};

class DeviceManagerTest : public ::testing::Test {
protected:
    DeviceManagerTest() : source(std::make_shared<FakeReceiverSource>(log)) {
        // Array elements are in ascending address order, which is the notification order.
        const char* names[] = {"o0", "o1", "o2"};
        for (int i = 0; i < 3; ++i)
            observers[i].Attach(&log, names[i]);
    }
    // Receivers released with the manager must be gone before source and log are, since a
    // FakeReceiver destructor uses both. The drain therefore follows the reset, and both happen
    // here, before the members are destroyed.
    ~DeviceManagerTest() override {
        manager.reset();
        ReceiverReaper::Instance().Drain();
    }

    void Make() { manager.reset(new DeviceManagerImpl(source)); }

    // The raw pointer does not keep the receiver alive, so some shared pointer must exist for as
    // long as it is used. Gives null if the device is not a fake.
    FakeReceiver* Receiver(const boost::shared_ptr<Device>& device) {
        return dynamic_cast<FakeReceiver*>(device.get());
    }

    // Declaration order matters: the source keeps a reference to log, so log is declared first and
    // destroyed last.
    EventLog log;
    std::shared_ptr<FakeReceiverSource> source;
    RecordingObserver observers[3];
    std::unique_ptr<DeviceManagerImpl> manager;
};

// A repeated add leaves one entry, which is why /a is announced once and a single removal is
// enough. Null and observers that were never added are accepted and change nothing.
TEST_F(DeviceManagerTest, ObserverAddedTwiceRemovedOnceIsGone) {
    Make();
    source->Plug(InstanceId("\\a"), "/a");
    manager->AddObserver(&observers[0]);
    manager->AddObserver(&observers[0]);
    manager->AddObserver(nullptr);
    manager->RemoveObserver(&observers[1]);
    manager->RemoveObserver(nullptr);
    // Runs a pass before it returns, so /a shows up without any device message. Observers hear of
    // the arrival before the receiver is started.
    manager->StartMonitoring();
    EXPECT_THAT(log.Take(), ElementsAre("o0 arrived /a", "start /a"));

    manager->RemoveObserver(&observers[0]);
    // With nobody left to tell, /b is still opened and started; only the arrived line is missing.
    source->Plug(InstanceId("\\b"), "/b");
    manager->EnumerateDevices();
    EXPECT_THAT(log.Take(), ElementsAre("start /b"));
}

TEST_F(DeviceManagerTest, ObserverRemovingItselfOrTheNextDuringTheWalk) {
    Make();
    for (auto& observer : observers)
        manager->AddObserver(&observer);
    // o0 removes itself during its own call, and o1 removes o2 before the walk gets there. The
    // walk has to survive both: o1 is still called after o0 has gone, and o2 is never called.
    observers[0].hook = [&](const std::string&, const boost::shared_ptr<Device>&) {
        manager->RemoveObserver(&observers[0]);
    };
    observers[1].hook = [&](const std::string&, const boost::shared_ptr<Device>&) {
        manager->RemoveObserver(&observers[2]);
    };
    source->Plug(InstanceId("\\a"), "/a");
    manager->StartMonitoring();
    EXPECT_THAT(log.Take(), ElementsAre("o0 arrived /a", "o1 arrived /a", "start /a"));

    // The walk still works on what is left, and an observer added mid-walk after the current
    // one is called in the same walk.
    observers[1].hook = [&](const std::string&, const boost::shared_ptr<Device>&) {
        manager->AddObserver(&observers[2]);
    };
    // Only o1 is registered by now. o2 has the higher address, so adding it places it ahead of the
    // walk's position and it still hears about /b.
    source->Plug(InstanceId("\\b"), "/b");
    manager->EnumerateDevices();
    EXPECT_THAT(log.Take(), ElementsAre("o1 arrived /b", "o2 arrived /b", "start /b"));
}

TEST_F(DeviceManagerTest, ThrowingObserversStopNeitherTheOthersNorTheStart) {
    Make();
    for (auto& observer : observers)
        manager->AddObserver(&observer);
    // One hook throws a standard exception and the next a plain int, so catching std::exception
    // alone would not be enough. The third observer and the start must follow regardless.
    observers[0].hook = [](const std::string&, const boost::shared_ptr<Device>&) {
        throw std::runtime_error("Observer zero failed.");
    };
    observers[1].hook = [](const std::string&, const boost::shared_ptr<Device>&) { throw 7; };
    source->Plug(InstanceId("\\a"), "/a");
    manager->StartMonitoring();
    EXPECT_THAT(log.Take(),
                ElementsAre("o0 arrived /a", "o1 arrived /a", "o2 arrived /a", "start /a"));
}

TEST_F(DeviceManagerTest, NotificationRaisedInsideAnObserverCallIsDropped) {
    Make();
    manager->AddObserver(&observers[0]);
    observers[0].hook = [&](const std::string& event, const boost::shared_ptr<Device>& device) {
        if (event == "arrived" && PathOf(device) == "/a") {
            source->Plug(InstanceId("\\b"), "/b");
            // This is a complete pass nested in the callback for /a. It opens and starts /b before
            // the outer pass gets control back, hence "start /b" ahead of "start /a".
            manager->EnumerateDevices();
        }
    };
    source->Plug(InstanceId("\\a"), "/a");
    manager->StartMonitoring();
    // /b is registered and started, but its arrival was raised inside /a's and is lost.
    EXPECT_THAT(log.Take(), ElementsAre("o0 arrived /a", "start /b", "start /a"));
    EXPECT_EQ(manager->GetReceiverCount(), 2u);
}

TEST_F(DeviceManagerTest, LifecycleArrivalReadyRemoval) {
    Make();
    manager->AddObserver(&observers[0]);
    source->Plug(InstanceId("\\a"), "/a");
    boost::shared_ptr<Device> arrived;
    observers[0].hook = [&](const std::string& event, const boost::shared_ptr<Device>& device) {
        if (event == "arrived")
            arrived = device;
        // The receiver is still counted while observers hear of the removal and is gone once the
        // pass returns. A failure works the other way round: there the entry leaves first.
        if (event == "removed") {
            EXPECT_EQ(manager->GetReceiverCount(), 1u) << "removed before the entry leaves";
        }
    };
    manager->StartMonitoring();
    ASSERT_TRUE(arrived);
    EXPECT_TRUE(Receiver(arrived)->HasStatusSink());

    boost::thread::id dispatchThread;
    // The report comes from a second thread to show that observers are called directly on the
    // reporting thread and not through the owner's message queue.
    boost::thread dispatch([&] {
        dispatchThread = boost::this_thread::get_id();
        Receiver(arrived)->ReportReadyNow();
    });
    dispatch.join();
    EXPECT_EQ(observers[0].lastThread, dispatchThread);

    // Nothing changed: a second pass says nothing.
    manager->EnumerateDevices();
    EXPECT_THAT(log.Take(), ElementsAre("o0 arrived /a", "start /a", "o0 ready /a"));

    // This reference would keep the receiver alive past the pass, and the "destroyed /a" line
    // expected below would not appear.
    arrived.reset();
    source->Unplug("/a");
    manager->EnumerateDevices();
    EXPECT_EQ(manager->GetReceiverCount(), 0u);
    EXPECT_THAT(log.Take(), ElementsAre("o0 removed /a", "destroyed /a"));
    // With no other reference left, the receiver is destroyed on the thread that ran the pass.
    EXPECT_EQ(source->DestroyedOn("/a"), boost::this_thread::get_id());
}

TEST_F(DeviceManagerTest, ReceiverPluggedInDuringTheFirstPassIsAnnounced) {
    Make();
    manager->AddObserver(&observers[0]);
    source->Plug(InstanceId("\\a"), "/a");
    observers[0].hook = [&](const std::string& event, const boost::shared_ptr<Device>& device) {
        if (event != "arrived" || PathOf(device) != "/a")
            return;
        // While the first pass is still under way, a second receiver comes and the watch says
        // so from its own thread.
        source->Plug(InstanceId("\\b"), "/b");
        // The join makes the callback finish while the first pass is still running. For the change
        // to be noticed, the watch and the window must already be in place before that pass
        // starts; otherwise /b would stay unannounced.
        boost::thread watch([&] { source->FireDeviceChange(); });
        watch.join();
    };
    manager->StartMonitoring();
    // The change waits in this thread's queue as a message. A zero wait handles what is already
    // queued, and that runs the second pass, which finds /b.
    platform::DispatchMessages(milliseconds(0));
    EXPECT_THAT(log.Take(), ElementsAre("o0 arrived /a", "start /a", "o0 arrived /b", "start /b"));
    observers[0].hook = nullptr;
    manager->StopMonitoring();
}

TEST_F(DeviceManagerTest, FailedReceiverLeavesTheRegistryAndIsFoundAgainOrAnnouncedRemoved) {
    Make();
    manager->AddObserver(&observers[0]);
    source->Plug(InstanceId("\\a"), "/a");
    boost::shared_ptr<Device> arrived;
    // No count in this test can reach 99, so a failed callback that never ran cannot be mistaken
    // for a count of 0.
    size_t countDuringFailed = 99;
    observers[0].hook = [&](const std::string& event, const boost::shared_ptr<Device>& device) {
        if (event == "arrived")
            arrived = device;
        if (event == "failed")
            countDuringFailed = manager->GetReceiverCount();
    };
    manager->StartMonitoring();
    ASSERT_TRUE(arrived);
    FakeReceiver* receiver = Receiver(arrived);
    // From here the manager's side keeps the receiver alive. The raw pointer taken above stays
    // valid until the pass that destroys the receiver.
    arrived.reset();

    auto failOnItsOwnThread = [](FakeReceiver* failing) {
        boost::thread dispatch([&] { failing->ReportFailedNow(); });
        dispatch.join();
    };
    failOnItsOwnThread(receiver);
    // The entry has already left the registry when observers are told, so a pass started from then
    // on can open the same interface again.
    EXPECT_EQ(countDuringFailed, 0u);
    // No destroyed line yet: the reporting thread must not destroy the receiver whose code it is
    // running, so the object waits for the next pass.
    EXPECT_THAT(log.Take(), ElementsAre("o0 arrived /a", "start /a", "o0 failed /a"));

    // Still plugged in: the next pass releases the failed receiver, on this thread, and opens
    // and announces a new one.
    manager->EnumerateDevices();
    EXPECT_THAT(log.Take(), ElementsAre("destroyed /a", "o0 arrived /a", "start /a"));
    EXPECT_EQ(source->DestroyedOn("/a"), boost::this_thread::get_id());
    // One open for the receiver that failed and one for its replacement.
    EXPECT_EQ(source->OpenCount("/a"), 2);

    // Failed because it was pulled out: the pass that notices announces the removal as well.
    ASSERT_TRUE(arrived);
    receiver = Receiver(arrived);
    arrived.reset();
    failOnItsOwnThread(receiver);
    source->Unplug("/a");
    manager->EnumerateDevices();
    // The removal is announced with the failed device, so that object has to last until the
    // observers have been called. Only then is it destroyed.
    EXPECT_THAT(log.Take(), ElementsAre("o0 failed /a", "o0 removed /a", "destroyed /a"));
    manager->EnumerateDevices();
    EXPECT_TRUE(log.Take().empty()) << "announced once";

    // A failure from a receiver the registry no longer holds is still announced.
    source->Plug(InstanceId("\\a"), "/a");
    manager->EnumerateDevices();
    ASSERT_TRUE(arrived);
    // Stopping empties the registry, but arrived keeps this receiver alive and its status sink is
    // still set, so the report below reaches the observer.
    manager->StopMonitoring();
    log.Take();
    Receiver(arrived)->ReportFailedNow();
    EXPECT_THAT(log.Take(), ElementsAre("o0 failed /a"));
}

TEST_F(DeviceManagerTest, OnlyMatchingInterfacesBecomeReceiversOncePerInstanceId) {
    Make();
    manager->AddObserver(&observers[0]);
    char offByOne[64];
    // Here the product id is one too high, and in vendorOff the vendor id is. Each has its other
    // half right, so a match on one half alone would let it through.
    std::snprintf(offByOne, sizeof offByOne, "HID\\VID_%04X&PID_%04X\\p", ReceiverVendorId,
                  ReceiverProductId + 1);
    char vendorOff[64];
    std::snprintf(vendorOff, sizeof vendorOff, "HID\\VID_%04X&PID_%04X\\v", ReceiverVendorId + 1,
                  ReceiverProductId);
    // Ids are matched without regard to case, so the lower-case form has to become a receiver too.
    std::string lower = InstanceId("\\lower");
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    source->Plug(InstanceId("\\upper"), "/upper");
    source->Plug(lower, "/lower");
    // The two collections share vendor and product but differ in instance id, so both count as
    // receivers. The two "twice" entries share one instance id, and only the first enumerated is
    // used.
    source->Plug(InstanceId("&COL01\\x"), "/col1");
    source->Plug(InstanceId("&COL02\\x"), "/col2");
    source->Plug(offByOne, "/product-off");
    source->Plug(vendorOff, "/vendor-off");
    source->Plug("HID\\ACPI0C50\\1", "/no-vid");
    source->Plug(InstanceId("\\twice"), "/twice-1");
    source->Plug(InstanceId("\\twice"), "/twice-2");
    manager->StartMonitoring();

    std::vector<std::string> arrivals;
    for (const std::string& event : log.Take()) {
        // rfind with position 0 tests for a prefix. The prefix is 11 characters long, so
        // substr(11) turns "o0 arrived /upper" into "/upper".
        if (event.rfind("o0 arrived ", 0) == 0)
            arrivals.push_back(event.substr(11));
    }
    EXPECT_THAT(arrivals, ElementsAre("/upper", "/lower", "/col1", "/col2", "/twice-1"));
    // A count of 0 shows that the duplicate is skipped before it is opened, not opened and then
    // dropped. The same holds for the ids that do not match.
    EXPECT_EQ(source->OpenCount("/twice-2"), 0);
    EXPECT_EQ(source->OpenCount("/product-off") + source->OpenCount("/vendor-off") +
                  source->OpenCount("/no-vid"),
              0);
}

TEST_F(DeviceManagerTest, InterfaceThatCannotBeOpenedIsAnnouncedOnceItCan) {
    Make();
    manager->AddObserver(&observers[0]);
    source->Plug(InstanceId("\\a"), "/a");
    // The fake counts the attempt and then throws, so OpenCount becomes 1 although nothing is
    // registered. The pass has to absorb that exception.
    source->SetOpenable("/a", false);
    manager->StartMonitoring();
    // The object made for the failed open is destroyed again, unannounced.
    EXPECT_THAT(log.Take(), ElementsAre("destroyed /a"));
    EXPECT_EQ(manager->GetReceiverCount(), 0u);
    EXPECT_EQ(source->OpenCount("/a"), 1);

    // A failed open is not held against the path, so the next pass tries it again without the
    // interface being plugged in anew.
    source->SetOpenable("/a", true);
    manager->EnumerateDevices();
    EXPECT_THAT(log.Take(), ElementsAre("o0 arrived /a", "start /a"));
}

TEST_F(DeviceManagerTest, MonitoringStartsOnceStopsAndStartsAgain) {
    Make();
    manager->AddObserver(&observers[0]);
    EXPECT_FALSE(manager->IsMonitoring());
    EXPECT_EQ(source->ActiveWatches(), 0);
    source->Plug(InstanceId("\\a"), "/a");
    manager->StartMonitoring();
    const platform::WindowHandle window = manager->GetWindow();
    EXPECT_TRUE(manager->IsMonitoring());
    EXPECT_EQ(source->ActiveWatches(), 1);

    source->Plug(InstanceId("\\b"), "/b");
    // Starting again while monitoring keeps the same window and just runs another pass. That pass
    // finds /b and stays silent about /a, which is already registered.
    manager->StartMonitoring();
    EXPECT_EQ(manager->GetWindow(), window);
    EXPECT_THAT(log.Take(), ElementsAre("o0 arrived /a", "start /a", "o0 arrived /b", "start /b"));

    manager->StopMonitoring();
    EXPECT_FALSE(manager->IsMonitoring());
    EXPECT_FALSE(platform::IsWindow(window));
    EXPECT_EQ(source->ActiveWatches(), 0);
    EXPECT_EQ(manager->GetReceiverCount(), 0u);
    // The order in which stopping releases receivers is left open. The match is still complete, so
    // it also shows that stopping does not announce removals.
    EXPECT_THAT(log.Take(), UnorderedElementsAre("destroyed /a", "destroyed /b"));

    // A broadcast after stopping runs no pass.
    const int passes = source->Enumerations();
    platform::BroadcastMessage(platform::WM_DEVICECHANGE, platform::DBT_DEVNODES_CHANGED, 0);
    platform::DispatchMessages(milliseconds(0));
    EXPECT_EQ(source->Enumerations(), passes);

    manager->StartMonitoring();
    EXPECT_TRUE(manager->IsMonitoring());
    EXPECT_THAT(log.Take(), ElementsAre("o0 arrived /a", "start /a", "o0 arrived /b", "start /b"));
    // Stopping dropped the first object, so the restart had to open /a a second time.
    EXPECT_EQ(source->OpenCount("/a"), 2);
}

TEST_F(DeviceManagerTest, WindowThatCannotBeCreatedLeavesTheManagerNotMonitoring) {
    Make();
    manager->AddObserver(&observers[0]);
    source->Plug(InstanceId("\\a"), "/a");
    // Only the window fails, with 8 as the error code to report. The pass still runs and /a is
    // announced and started, but without a watch no later change is noticed until someone asks for
    // a pass.
    platform::testing::FailNextWindowCreation(8);
    manager->StartMonitoring();
    EXPECT_FALSE(manager->IsMonitoring());
    EXPECT_EQ(source->ActiveWatches(), 0);
    EXPECT_THAT(log.Take(), ElementsAre("o0 arrived /a", "start /a"));
}

TEST_F(DeviceManagerTest, WindowProcedureRunsAPassOnlyForDeviceNodeChangesOnceTheSlotIsSet) {
    Make();
    manager->StartMonitoring();
    const platform::WindowHandle window = manager->GetWindow();
    ASSERT_NE(window, 0u);
    int passes = source->Enumerations();

    EXPECT_EQ(platform::SendWindowMessage(window, platform::WM_DEVICECHANGE,
                                    platform::DBT_DEVICEARRIVAL, 0),
              0);
    EXPECT_EQ(platform::SendWindowMessage(window, 0x0400, platform::DBT_DEVNODES_CHANGED, 0), 0);
    EXPECT_EQ(source->Enumerations(), passes);
    EXPECT_EQ(platform::SendWindowMessage(window, platform::WM_DEVICECHANGE,
                                    platform::DBT_DEVNODES_CHANGED, 0),
              1);
    EXPECT_EQ(source->Enumerations(), ++passes);

    // A window of the class whose slot was never set, as during creation.
    const platform::WindowHandle bare =
        platform::CreateWindowOfClass(DeviceManagerImpl::WindowClassName, "", 0, 0);
    ASSERT_NE(bare, 0u);
    EXPECT_EQ(platform::SendWindowMessage(bare, platform::WM_DEVICECHANGE,
                                    platform::DBT_DEVNODES_CHANGED, 0),
              0);
    EXPECT_EQ(source->Enumerations(), passes);
    platform::DestroyWindow(bare);
}

TEST_F(DeviceManagerTest, TwoManagersEachRunOnePassPerBroadcast) {
    Make();
    DeviceManagerImpl second(source);
    manager->AddObserver(&observers[0]);
    second.AddObserver(&observers[1]);
    manager->StartMonitoring();
    second.StartMonitoring();
    EXPECT_NE(manager->GetWindow(), second.GetWindow());
    // Both managers share one watch. It stays active when the second stops and ends only when the
    // last one does.
    EXPECT_EQ(source->ActiveWatches(), 1);

    const int passes = source->Enumerations();
    source->Plug(InstanceId("\\a"), "/a");
    source->FireDeviceChange();
    source->FireDeviceChange();
    // Two changes reach two windows each: 2 x 2 = 4 messages, and each message runs one pass.
    // Changes that follow closely are not merged.
    EXPECT_EQ(platform::DispatchMessages(milliseconds(0)), 4u);
    EXPECT_EQ(source->Enumerations(), passes + 4);
    std::vector<std::string> events = log.Take();
    // Which manager handles its message first is not fixed, so the lines are compared sorted. Each
    // manager opens its own receiver for /a, which gives two starts; the second pass of each finds
    // nothing new.
    std::sort(events.begin(), events.end());
    EXPECT_THAT(events, ElementsAre("o0 arrived /a", "o1 arrived /a", "start /a", "start /a"));

    second.StopMonitoring();
    EXPECT_EQ(source->ActiveWatches(), 1);
    manager->StopMonitoring();
    EXPECT_EQ(source->ActiveWatches(), 0);
}

TEST_F(DeviceManagerTest, ClassRegistrationFailureIsReported) {
    Make();  // the class exists from here on; registering it again counts as success
    // Any error other than "already exists" must make the constructor throw. The failure is used
    // up by one registration, so constructing another manager afterwards works.
    platform::testing::FailNextClassRegistration(8);
    try {
        DeviceManagerImpl failing(source);
        FAIL() << "expected the registration failure";
    } catch (const dbc::postcondition_error& error) {
        EXPECT_STREQ(error.what(), "Unable to register the device manager message window class.");
    }
    DeviceManagerImpl another(source);
    EXPECT_FALSE(another.IsMonitoring());
}

TEST_F(DeviceManagerTest, ReceiverOutlivingItsManagerReportsIntoNothing) {
    Make();
    manager->AddObserver(&observers[0]);
    observers[0].holdDevices = true;
    source->Plug(InstanceId("\\a"), "/a");
    manager->StartMonitoring();
    ASSERT_EQ(observers[0].held.size(), 1u);
    // o0 keeps holding the device but no longer listens. o1 is registered in its place, so a
    // report that still got through to the observers would show up as an o1 line.
    manager->RemoveObserver(&observers[0]);
    manager->AddObserver(&observers[1]);
    manager.reset();
    log.Take();

    FakeReceiver* receiver = Receiver(observers[0].held[0]);
    boost::thread dispatch([&] {
        receiver->ReportReadyNow();
        receiver->ReportFailedNow();
    });
    dispatch.join();
    EXPECT_TRUE(log.Take().empty());
    // This was the last reference, so the receiver is destroyed at once. Its deleter must
    // therefore work after the manager has gone.
    observers[0].held.clear();
    EXPECT_THAT(log.Take(), ElementsAre("destroyed /a"));
}

TEST_F(DeviceManagerTest, FailuresRacingStopMonitoringAndTeardown) {
    Make();
    manager->AddObserver(&observers[0]);
    observers[0].holdDevices = true;
    for (int i = 0; i < 4; ++i)
        source->Plug(InstanceId("\\" + std::to_string(i)), "/" + std::to_string(i));
    manager->StartMonitoring();
    // The first four receivers move to a local list and holding is switched off before the second
    // thread starts. Receivers opened by the restart are then not kept alive, and held, which has
    // no lock, is not touched by callbacks on that thread.
    std::vector<boost::shared_ptr<Device> > devices = observers[0].held;
    observers[0].held.clear();
    observers[0].holdDevices = false;
    ASSERT_EQ(devices.size(), 4u);

    std::vector<FakeReceiver*> receivers;
    for (auto& device : devices)
        receivers.push_back(Receiver(device));
    boost::thread::id failingThread;
    // The thread works with raw pointers, so devices must keep the objects alive until after the
    // join, whatever StopMonitoring releases meanwhile.
    boost::thread failing([&] {
        failingThread = boost::this_thread::get_id();
        for (FakeReceiver* receiver : receivers)
            receiver->ReportFailedNow();
    });
    // Reports may land before, during or after the stop and the restart. The test expects the same
    // totals whichever way they fall.
    manager->StopMonitoring();
    manager->StartMonitoring();
    failing.join();
    // The local references go first, then the manager, then whatever the reaper still holds. Only
    // after that is the list of destructions complete.
    devices.clear();
    manager.reset();
    ReceiverReaper::Instance().Drain();

    // Each of the four was opened twice, every object was destroyed exactly once, and none on
    // the thread that reported its failure.
    std::map<std::string, int> destroyed;
    for (const std::string& event : log.Take()) {
        if (event.rfind("destroyed ", 0) == 0)
            ++destroyed[event.substr(10)];
    }
    for (int i = 0; i < 4; ++i) {
        const std::string path = "/" + std::to_string(i);
        EXPECT_EQ(source->OpenCount(path), 2);
        // One object from the first start and one from the restart make two per path. A lower
        // number would mean a leak, a higher one a double release.
        EXPECT_EQ(destroyed[path], 2) << path;
        EXPECT_NE(source->DestroyedOn(path), failingThread) << path;
    }
}

}  // namespace
}  // namespace dmGantry
