/*
 * Keeps observers in a sorted set and walks it with a shared cursor, current_, which Remove moves
 * when the observer being called is taken out.
 */
#include "LifecycleObserverSet.h"

namespace dmGantry {

LifecycleObserverSet::LifecycleObserverSet()
    : notifying_(false), currentErased_(false), current_(observers_.end()) {}

void LifecycleObserverSet::Add(DeviceLifecycleObserver* observer) {
    boost::unique_lock<boost::recursive_mutex> guard(lock_);
    if (observer != nullptr)
        observers_.insert(observer);
}

void LifecycleObserverSet::Remove(DeviceLifecycleObserver* observer) {
    boost::unique_lock<boost::recursive_mutex> guard(lock_);
    if (observer == nullptr)
        return;
    auto found = observers_.find(observer);
    if (found == observers_.end())
        return;
    // Erasing a set element invalidates only its own iterator, so the cursor steps off first. If A
    // removes itself from A, B, C, current_ becomes B and the flag stops NotifyAll from advancing
    // past it to C.
    if (notifying_ && found == current_) {
        ++current_;
        currentErased_ = true;
    }
    observers_.erase(found);
}

bool LifecycleObserverSet::NotifyAll(Notification notification,
                                     const boost::shared_ptr<Device>& device) {
    boost::unique_lock<boost::recursive_mutex> guard(lock_);
    // The recursive lock admits the walking thread again, so this flag is what keeps a nested walk
    // from overwriting current_.
    if (notifying_)
        return false;
    current_ = observers_.begin();
    notifying_ = true;
    for (;;) {
        currentErased_ = false;
        if (current_ == observers_.end())
            break;
        try {
            ((*current_)->*notification)(device);
        } catch (...) {
            // One observer's failure is its own; the others still hear of the event.
        }
        if (!currentErased_)
            ++current_;
    }
    notifying_ = false;
    current_ = observers_.end();
    return true;
}

}  // namespace dmGantry
