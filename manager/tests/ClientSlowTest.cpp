#include "ClientHarness.h"

namespace client {
namespace {

using boost::chrono::milliseconds;

class ClientSlow : public VirtualBusTest {};

// A receiver that never answers fails after ten read time-outs of two seconds each.
TEST_F(ClientSlow, SilentReceiverFailsAndComesBackAsANewObject) {
    sim::Config config;
    config.faults.stall = true;
    auto silent = Plug("QXS", config);
    RecordingObserver observer(host.Handle());
    auto manager = dmGantry::DeviceManagerFactory::CreateDeviceManager(&observer);
    manager->StartMonitoring();
    std::unique_ptr<Event> arrived = observer.Find("arrived", "QXS");
    ASSERT_TRUE(arrived);
    const boost::shared_ptr<dmGantry::Device> first = arrived->device;

    ASSERT_TRUE(DispatchUntil([&] { return observer.Find("failed", "QXS") != nullptr; },
                              milliseconds(40000)));
    std::unique_ptr<Event> failed = observer.Find("failed", "QXS");
    EXPECT_FALSE(failed->onOwnerThread);
    EXPECT_EQ(failed->device, first);
    EXPECT_EQ(observer.Find("ready", "QXS"), nullptr);
    EXPECT_EQ(observer.Find("removed", "QXS"), nullptr);

    // Still plugged in, so the next pass opens and announces it again.
    observer.Clear();
    manager->StartMonitoring();
    std::unique_ptr<Event> again = observer.Find("arrived", "QXS");
    ASSERT_TRUE(again);
    EXPECT_NE(again->device, first);
    manager->RemoveObserver(&observer);
}

}  // namespace
}  // namespace client
