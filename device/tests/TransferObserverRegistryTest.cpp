/*
 * Checks the registry's call order, its handling of changes during a notification, and its
 * treatment of exceptions and nested calls. Each scripted observer writes its name to a shared log
 * and then runs an optional action, which is how a test reaches into the registry from inside a
 * callback. NotifyAll runs one notification and returns the names in the order they were called.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TransferObserverRegistry.h"

using namespace dmGantry;

namespace {

// Observers live in one array so their addresses, and so the call order, are known.
class ScriptedObserver : public DeviceTransferObserver {
public:
    // The name is logged before the action runs, so an observer that throws still appears in the
    // log.
    void OnTransferEvent(const DeviceTransferEvent&) override {
        log->push_back(name);
        if (action) action();
    }
    void OnWaypointReceived(uint32_t, uint32_t, const icu::UnicodeString&,
                            const boost::shared_ptr<Waypoint>&) override {}
    void OnFileHeaderReceived(uint16_t, uint16_t, const icu::UnicodeString&,
                              const icu::UnicodeString&, uint32_t) override {}

    std::string name;
    std::vector<std::string>* log = nullptr;
    std::function<void()> action;
};

class RegistryTest : public testing::Test {
protected:
    RegistryTest() {
        const char* names[] = {"a", "b", "c", "d"};
        for (int i = 0; i < 4; ++i) {
            observers[i].name = names[i];
            observers[i].log = &log;
        }
    }

    std::vector<std::string> NotifyAll() {
        // Clearing first means each result covers one notification only, so tests can compare two
        // runs.
        log.clear();
        DeviceTransferEvent event("SN", DeviceTransferEvent::TransferComplete, 0, "", 1);
        EXPECT_TRUE(registry.Notify([&](DeviceTransferObserver& o) { o.OnTransferEvent(event); }));
        return log;
    }

    TransferObserverRegistry registry;
    ScriptedObserver observers[4];
    std::vector<std::string> log;
};

using Names = std::vector<std::string>;

}  // namespace

TEST_F(RegistryTest, ObserversAreCalledOnceEachInAddressOrderWithoutDuplicates) {
    registry.Add(&observers[2]);
    registry.Add(&observers[0]);
    registry.Add(&observers[2]);
    registry.Add(&observers[1]);
    EXPECT_EQ((Names{"a", "b", "c"}), NotifyAll());
    registry.Remove(&observers[2]);  // added twice, removed once: gone
    registry.Remove(&observers[3]);  // never added: nothing happens
    EXPECT_EQ((Names{"a", "b"}), NotifyAll());
}

TEST_F(RegistryTest, ObserversMayRemoveThemselvesOrOthersDuringTheCallback) {
    for (auto& observer : observers) registry.Add(&observer);
    // In the first run a removes itself and the loop moves on to b, which removes c before its
    // turn, so d comes next. In the second run a is gone and b's removal of c finds nothing.
    observers[0].action = [&] { registry.Remove(&observers[0]); };
    observers[1].action = [&] { registry.Remove(&observers[2]); };  // the one called next
    observers[3].action = [&] { registry.Remove(&observers[0]); };  // already gone
    EXPECT_EQ((Names{"a", "b", "d"}), NotifyAll());
    EXPECT_EQ((Names{"b", "d"}), NotifyAll());
}

TEST_F(RegistryTest, ObserverAddedAheadOfTheCurrentOneIsCalledInTheSameNotification) {
    registry.Add(&observers[0]);
    registry.Add(&observers[1]);
    // d has a higher address than a, so the loop still reaches it. The running iterator stays
    // valid because inserting into a map does not invalidate iterators.
    observers[0].action = [&] { registry.Add(&observers[3]); };
    EXPECT_EQ((Names{"a", "b", "d"}), NotifyAll());
}

TEST_F(RegistryTest, ThrowingObserversDoNotStopTheOthers) {
    for (int i = 0; i < 3; ++i) registry.Add(&observers[i]);
    observers[0].action = [] { throw std::runtime_error("observer failed"); };
    // An int is not a std::exception, so only a catch-all handler stops it. The second run shows
    // that throwing neither unregisters an observer nor leaves the registry marked as busy.
    observers[1].action = [] { throw 42; };
    EXPECT_EQ((Names{"a", "b", "c"}), NotifyAll());
    EXPECT_EQ((Names{"a", "b", "c"}), NotifyAll());
}

TEST_F(RegistryTest, NestedNotificationIsDroppedAndReportsFalse) {
    registry.Add(&observers[0]);
    registry.Add(&observers[1]);
    // Starts as true so that the false checked below can come only from the nested Notify.
    bool nestedRan = true;
    observers[0].action = [&] {
        nestedRan = registry.Notify([](DeviceTransferObserver&) { FAIL() << "nested call"; });
    };
    EXPECT_EQ((Names{"a", "b"}), NotifyAll());
    EXPECT_FALSE(nestedRan);
}
