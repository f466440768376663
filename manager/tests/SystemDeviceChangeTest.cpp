// The device manager on Windows hears device changes from the system itself: its hidden
// top-level window gets the WM_DEVICECHANGE broadcast that announces a device node, and its
// owner thread runs one discovery pass per DBT_DEVNODES_CHANGED while it dispatches messages.
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DeviceManagerImpl.h"
#include "FakeReceiverSource.h"
#include "MessageWindows.h"
#include "ReceiverIds.h"
#include "SystemBroadcast.h"

namespace dmGantry {
namespace {

using boost::chrono::milliseconds;
using ::testing::ElementsAre;

class ArrivalLog : public DeviceLifecycleObserver {
public:
    std::vector<std::string> arrived;
    std::vector<std::string> removed;
    void DeviceArrived(boost::shared_ptr<Device> device) override { arrived.push_back(fakes::Utf8(device->GetProduct())); }
    void DeviceReady(boost::shared_ptr<Device>) override {}
    void DeviceFailed(boost::shared_ptr<Device>) override {}
    void DeviceRemoved(boost::shared_ptr<Device> device) override { removed.push_back(fakes::Utf8(device->GetProduct())); }
};

std::string ReceiverInstanceId() {
    char id[64];
    std::snprintf(id, sizeof id, "HID\\VID_%04X&PID_%04X\\7&1&0", ReceiverVendorId, ReceiverProductId);
    return id;
}

// Dispatches on this (the owner) thread until the source has seen `passes` passes, waiting at
// most two seconds in all.
bool DispatchUntilPasses(fakes::FakeReceiverSource& source, int passes) {
    for (int round = 0; round < 20 && source.Enumerations() < passes; ++round)
        platform::DispatchMessages(milliseconds(100));
    return source.Enumerations() >= passes;
}

TEST(SystemDeviceChange, EachDeviceNodeBroadcastRunsOnePassOnTheOwnerThreadUntilMonitoringStops) {
    fakes::EventLog events;
    auto source = std::make_shared<fakes::FakeReceiverSource>(events);
    ArrivalLog observer;
    {
        DeviceManagerImpl manager(source);
        manager.AddObserver(&observer);
        manager.StartMonitoring();
        if (!manager.IsMonitoring())
            GTEST_SKIP() << "no top-level window could be made: no graphics driver";
        platform::DispatchMessages(milliseconds(0));
        const int passes = source->Enumerations();

        // Another event code (a specific interface, which the window never registered for) and
        // nothing at all run no pass.
        testing::BroadcastDeviceChangeLikeTheSystem(0x8000);
        platform::DispatchMessages(milliseconds(200));
        EXPECT_EQ(passes, source->Enumerations());

        source->Plug(ReceiverInstanceId(), "receiver");
        testing::BroadcastDeviceChangeLikeTheSystem(7);
        ASSERT_TRUE(DispatchUntilPasses(*source, passes + 1));
        EXPECT_THAT(observer.arrived, ElementsAre("receiver"));

        source->Unplug("receiver");
        testing::BroadcastDeviceChangeLikeTheSystem(7);
        ASSERT_TRUE(DispatchUntilPasses(*source, passes + 2));
        EXPECT_THAT(observer.removed, ElementsAre("receiver"));

        manager.StopMonitoring();
        source->Plug(ReceiverInstanceId(), "receiver");
        testing::BroadcastDeviceChangeLikeTheSystem(7);
        platform::DispatchMessages(milliseconds(200));
        EXPECT_EQ(passes + 2, source->Enumerations());
        EXPECT_THAT(observer.arrived, ElementsAre("receiver"));
        manager.RemoveObserver(&observer);
    }
    ReceiverReaper::Instance().Drain();
}

// A pass that fails while another program's message loop dispatches (a browser's, not ours)
// can only be kept until the library next calls user32; the manager's destruction is that call,
// and out of a destructor the failure would end the browser's process. It is dropped there
// with a diagnostic instead.
TEST(SystemDeviceChange, APassFailingUnderAnotherMessageLoopIsDroppedWhenTheManagerGoes) {
    fakes::EventLog events;
    auto source = std::make_shared<fakes::FakeReceiverSource>(events);
    std::string diagnostics;
    {
        DeviceManagerImpl manager(source);
        manager.StartMonitoring();
        if (!manager.IsMonitoring())
            GTEST_SKIP() << "no top-level window could be made: no graphics driver";
        platform::DispatchMessages(milliseconds(0));
        const int passes = source->Enumerations();
        source->FailEnumerations(true);
        testing::NotifyOwnWindowsOfDeviceChange(7);
        testing::PumpLikeAnotherMessageLoop(500);
        ASSERT_EQ(source->Enumerations(), passes + 1) << "the failing pass did not run";
        ::testing::internal::CaptureStderr();
    }
    diagnostics = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(diagnostics.find("The device list could not be read."), std::string::npos)
        << diagnostics;
}

}  // namespace
}  // namespace dmGantry
