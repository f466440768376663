// The transfer observers of one receiver, called in address order. The recursive lock is held
// for a whole notification, so observers may add or remove observers (themselves included)
// from inside their callback, while other threads' Add and Remove wait until the notification
// has finished. A notification started from inside another on the same thread is dropped.
// Observers are not owned.
#ifndef QX_DEVICE_TRANSFER_OBSERVER_REGISTRY_H
#define QX_DEVICE_TRANSFER_OBSERVER_REGISTRY_H

#include <functional>
#include <set>

#include <boost/thread/lock_types.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "dmGantry/DeviceTransfer.h"

namespace dmGantry {

class TransferObserverRegistry {
public:
    using Notification = std::function<void(DeviceTransferObserver&)>;

    TransferObserverRegistry();

    TransferObserverRegistry(const TransferObserverRegistry&) = delete;
    TransferObserverRegistry& operator=(const TransferObserverRegistry&) = delete;

    // Both ignore null; the receiver checks for it with its own message first.
    void Add(DeviceTransferObserver* observer);
    void Remove(DeviceTransferObserver* observer);

    // Calls notification once on every observer, swallowing whatever an observer throws.
    // Returns false, calling nobody, when a notification is already running on this thread.
    bool Notify(const Notification& notification);

private:
    using Observers = std::set<DeviceTransferObserver*>;

    boost::recursive_mutex lock_;
    Observers observers_;
    bool notifying_;
    Observers::iterator current_;
    bool erasedCurrent_;
};

}  // namespace dmGantry

#endif
