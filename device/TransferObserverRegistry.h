// The transfer observers of one receiver, called in address order. The recursive lock is held
// for a whole notification, so observers may add or remove observers (themselves included)
// from inside their callback, while other threads' Add and Remove wait until the notification
// has finished. A notification started from inside another on the same thread is dropped.
// Observers are not owned. Each registration gets a mark, counting up from 1, so that a
// notification can go only to the observers registered by a given moment.
#ifndef QX_DEVICE_TRANSFER_OBSERVER_REGISTRY_H
#define QX_DEVICE_TRANSFER_OBSERVER_REGISTRY_H

#include <functional>
#include <cstdint>
#include <map>

#include <boost/thread/lock_types.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "dmGantry/DeviceTransfer.h"

namespace dmGantry {

class TransferObserverRegistry {
public:
    using Notification = std::function<void(DeviceTransferObserver&)>;
    using MarkFilter = std::function<bool(uint64_t mark)>;

    TransferObserverRegistry();

    TransferObserverRegistry(const TransferObserverRegistry&) = delete;
    TransferObserverRegistry& operator=(const TransferObserverRegistry&) = delete;

    // Both ignore null; the receiver checks for it with its own message first. Remove answers
    // the mark the observer was registered with, 0 when it was not registered.
    void Add(DeviceTransferObserver* observer);
    uint64_t Remove(DeviceTransferObserver* observer);

    // Calls notification once on every observer, swallowing whatever an observer throws.
    // Returns false, calling nobody, when a notification is already running on this thread.
    bool Notify(const Notification& notification);
    // The same, for the observers whose registration mark `include` accepts.
    bool Notify(const Notification& notification, const MarkFilter& include);

    // The mark of the newest registration (0 before the first). An observer added again while
    // registered keeps its mark.
    uint64_t LastMark();

private:
    using Observers = std::map<DeviceTransferObserver*, uint64_t>;

    boost::recursive_mutex lock_;
    Observers observers_;
    bool notifying_;
    Observers::iterator current_;
    bool erasedCurrent_;
    uint64_t lastMark_;
};

}  // namespace dmGantry

#endif
