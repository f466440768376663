/*
 * Checks how transfer outcomes reach a thread that waits for them. The tests call the two
 * observers directly, and these post what they hear into a TransactionStateManager, which ends
 * WaitForCompletion. A transfer runs from BeginTransfer, which clears the previous outcome and can
 * refuse a receiver, through the posted outcome to EndTransfer. The last tests cover which
 * receiver the device observer holds and what a held guard blocks. Cross-thread tests wait on
 * futures with a limit, so a lost wake-up shows as a failed check.
 */
#include <future>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "FakeDevice.h"
#include "PluginDeviceObserver.h"
#include "PluginTransferObserver.h"
#include "TransactionStateManager.h"

namespace qxplugin {
namespace {

using fixtures::FakeDevice;

// ICU appends to the string it is given and returns a reference to it; returning by value copies
// the result before the local is destroyed.
std::string Utf8(const icu::UnicodeString& text) {
    std::string out;
    return text.toUTF8String(out);
}

// The tests vary the kind and the text alone. As the checks below show, kind 3 is a failure whose
// text becomes the message, kind 4 is a success, and kind 1 leaves the transfer open.
dmGantry::DeviceTransferEvent Event(int32_t kind, const char16_t* info = u"") {
    return dmGantry::DeviceTransferEvent(icu::UnicodeString(u"QX1"), kind, 0,
                                         icu::UnicodeString(info), 0);
}

// Runs WaitForCompletion on another thread; the future is ready when the wait has ended.
std::future<void> WaitAsync(TransactionStateManager& manager) {
    // The destructor of a future from std::async joins its thread. Declaring that future after the
    // manager keeps the manager alive until the wait has ended, even when a check fails first.
    return std::async(std::launch::async, [&manager] { manager.WaitForCompletion(); });
}

const std::chrono::seconds kEnds(5);  // far below the 20 s deadline

TEST(PluginTransferObserver, TranslatesEventsByKind) {
    TransactionStateManager manager;
    PluginTransferObserver observer(&manager);

    observer.OnTransferEvent(Event(1));
    EXPECT_FALSE(manager.GetState().complete);

    observer.OnTransferEvent(Event(3, u"Memory full."));
    TransactionState state = manager.GetState();
    EXPECT_TRUE(state.complete);
    EXPECT_FALSE(state.succeeded);
    EXPECT_EQ(Utf8(state.message), "Memory full.");

    observer.OnTransferEvent(Event(3));
    EXPECT_TRUE(manager.GetState().message.isEmpty());
    EXPECT_TRUE(manager.GetState().complete);

    // The last outcome wins: an error then a completion reads as success.
    observer.OnTransferEvent(Event(4));
    state = manager.GetState();
    EXPECT_TRUE(state.complete);
    EXPECT_TRUE(state.succeeded);
    EXPECT_TRUE(state.message.isEmpty());
}

// Completion is a stored state rather than a passing signal: a wait that starts after the outcome
// was posted must still see it.
TEST(TransactionStateManager, OutcomePostedBeforeTheWaitReturnsAtOnce) {
    TransactionStateManager manager;
    TransactionState done;
    done.complete = true;
    manager.SetState(done);
    EXPECT_EQ(WaitAsync(manager).wait_for(kEnds), std::future_status::ready);
}

TEST(TransactionStateManager, OutcomeFromAnotherThreadEndsTheWait) {
    TransactionStateManager manager;
    PluginTransferObserver observer(&manager);
    std::future<void> waiting = WaitAsync(manager);
    // Nothing orders this thread against the waiting one, so the event may come before or after
    // the wait begins; the test holds in both orders.
    boost::thread library([&observer] { observer.OnTransferEvent(Event(4)); });
    EXPECT_EQ(waiting.wait_for(kEnds), std::future_status::ready);
    library.join();
    EXPECT_TRUE(manager.GetState().succeeded);
}

// The failure has two effects: it ends the running wait with an error, and it marks this receiver
// so that BeginTransfer turns it down until Reset. EndTransfer does not lift the mark.
TEST(TransactionStateManager, DeviceFailureEndsTheWaitAndRefusesLaterTransfersUntilReset) {
    TransactionStateManager manager;
    PluginDeviceObserver deviceObserver(&manager);
    auto device = boost::make_shared<FakeDevice>();
    icu::UnicodeString refusal;
    ASSERT_TRUE(manager.BeginTransfer(device, refusal));
    std::future<void> waiting = WaitAsync(manager);
    boost::thread library([&] { deviceObserver.DeviceFailed(device); });
    EXPECT_EQ(waiting.wait_for(kEnds), std::future_status::ready);
    library.join();
    EXPECT_EQ(Utf8(manager.GetState().message), kDeviceNotAvailableMessage);
    // A verdict after the failure, in the same wait, does not turn it into a success.
    PluginTransferObserver transferObserver(&manager);
    transferObserver.OnTransferEvent(Event(4));
    EXPECT_FALSE(manager.GetState().succeeded);
    manager.EndTransfer();

    EXPECT_FALSE(manager.BeginTransfer(device, refusal));
    EXPECT_EQ(Utf8(refusal), kDeviceNotAvailableMessage);
    // Another receiver's transfers are not refused.
    EXPECT_TRUE(manager.BeginTransfer(boost::make_shared<FakeDevice>(), refusal));
    manager.EndTransfer();

    manager.Reset();
    EXPECT_TRUE(manager.BeginTransfer(device, refusal));
    EXPECT_FALSE(manager.GetState().complete);
}

TEST(TransactionStateManager, EachTransferStartsFromNotComplete) {
    TransactionStateManager manager;
    PluginTransferObserver observer(&manager);
    // Leaves a failure behind with no transfer running; if BeginTransfer kept it, the next wait
    // would end at once with a stale error.
    observer.OnTransferEvent(Event(3, u"Refused."));
    icu::UnicodeString refusal;
    ASSERT_TRUE(manager.BeginTransfer(boost::make_shared<FakeDevice>(), refusal));
    const TransactionState state = manager.GetState();
    EXPECT_FALSE(state.complete);
    EXPECT_FALSE(state.succeeded);
    EXPECT_TRUE(state.message.isEmpty());
}

TEST(PluginDeviceObserver, TracksTheReceiverReadyLast) {
    TransactionStateManager manager;
    PluginDeviceObserver observer(&manager);
    auto first = boost::make_shared<FakeDevice>("QX 50");
    auto second = boost::make_shared<FakeDevice>("QX 60");

    observer.DeviceArrived(first);
    EXPECT_FALSE(observer.HasDevice());
    observer.DeviceReady(first);
    observer.DeviceReady(second);
    EXPECT_EQ(Utf8(observer.GetDeviceModel()), "QX 60");

    // A failure keeps the receiver attached and ends nothing but the transfer.
    observer.DeviceFailed(second);
    EXPECT_EQ(Utf8(observer.GetDeviceModel()), "QX 60");

    // Removing any receiver, even one that is not attached, clears the attachment.
    observer.DeviceRemoved(first);
    EXPECT_FALSE(observer.HasDevice());
    EXPECT_TRUE(observer.GetDeviceModel().isEmpty());

    observer.DeviceReady(first);
    observer.ClearDevice();
    EXPECT_FALSE(observer.HasDevice());
}

TEST(PluginDeviceObserver, WaitForDeviceEndsWithTheReadyReceiverOrAtItsTimeOut) {
    TransactionStateManager manager;
    PluginDeviceObserver observer(&manager);
    EXPECT_FALSE(observer.WaitForDevice(boost::chrono::milliseconds(50)));

    // A receiver that becomes ready on another thread ends a wait that has time left.
    std::future<bool> waited = std::async(std::launch::async, [&] {
        // 30 s is longer than kEnds, so a result within 5 s proves that the receiver ended the
        // wait and not the time-out.
        return observer.WaitForDevice(boost::chrono::milliseconds(30000));
    });
    observer.DeviceReady(boost::make_shared<FakeDevice>("QX 50"));
    ASSERT_EQ(waited.wait_for(kEnds), std::future_status::ready);
    EXPECT_TRUE(waited.get());
    EXPECT_TRUE(observer.WaitForDevice(boost::chrono::milliseconds(0)));
}

TEST(PluginDeviceObserver, HeldDeviceBlocksOtherThreadsButNotDeviceFailed) {
    TransactionStateManager manager;
    PluginDeviceObserver observer(&manager);
    auto attached = boost::make_shared<FakeDevice>("QX 50");
    auto other = boost::make_shared<FakeDevice>("QX 60");
    observer.DeviceReady(attached);

    // Declared outside the block so that it outlives the guard: its destructor joins a thread that
    // cannot finish while the guard is held.
    std::future<void> ready;
    {
        PluginDeviceObserver::DeviceGuard guard = observer.AcquireDevice();
        ASSERT_EQ(guard.Device(), attached);

        // The holding thread itself may still use the observer (the lock is recursive).
        EXPECT_TRUE(observer.HasDevice());

        std::future<void> failed = std::async(std::launch::async,
                                              [&] { observer.DeviceFailed(attached); });
        EXPECT_EQ(failed.wait_for(kEnds), std::future_status::ready);

        ready = std::async(std::launch::async, [&] { observer.DeviceReady(other); });
        // Still pending after 200 ms: DeviceReady is waiting for the guard, so the attached
        // receiver cannot change under its holder.
        EXPECT_EQ(ready.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        EXPECT_EQ(guard.Device(), attached);
    }
    EXPECT_EQ(ready.wait_for(kEnds), std::future_status::ready);
    EXPECT_EQ(Utf8(observer.GetDeviceModel()), "QX 60");
}

}  // namespace
}  // namespace qxplugin
