// The manager's lifecycle observers and the walk that notifies them. Observers are called in
// ascending pointer order, one at a time, with the recursive lock held for the whole walk; an
// observer may add or remove observers (itself included) from inside its call. A notification
// raised on the walking thread from inside a walk is dropped. Any thread may add, remove or
// notify; other threads wait for a walk to end.
#ifndef QX_MANAGER_LIFECYCLE_OBSERVER_SET_H
#define QX_MANAGER_LIFECYCLE_OBSERVER_SET_H

#include <set>

#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "dmGantry/DeviceManager.h"

namespace dmGantry {

class LifecycleObserverSet {
public:
    using Notification = void (DeviceLifecycleObserver::*)(boost::shared_ptr<Device>);

    LifecycleObserverSet();

    // A null observer, or one already present, is ignored.
    void Add(DeviceLifecycleObserver* observer);
    // A null or unknown observer is ignored. Removing the observer under notification moves the
    // walk on to the next one first, so the walk neither touches the removed entry nor skips
    // the next.
    void Remove(DeviceLifecycleObserver* observer);
    // Calls `notification` on every observer with its own copy of `device`; whatever an
    // observer throws is swallowed. False when dropped as a nested notification.
    bool NotifyAll(Notification notification, const boost::shared_ptr<Device>& device);

private:
    using Observers = std::set<DeviceLifecycleObserver*>;

    Observers observers_;
    bool notifying_;
    bool currentErased_;
    Observers::iterator current_;
    boost::recursive_mutex lock_;
};

}  // namespace dmGantry

#endif
