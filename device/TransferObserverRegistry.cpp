#include "TransferObserverRegistry.h"

#include <boost/thread/exceptions.hpp>

namespace dmGantry {

TransferObserverRegistry::TransferObserverRegistry()
    : notifying_(false), current_(observers_.end()), erasedCurrent_(false), lastMark_(0) {}

void TransferObserverRegistry::Add(DeviceTransferObserver* observer) {
    if (!observer) return;
    boost::unique_lock<boost::recursive_mutex> guard(lock_);
    if (observers_.count(observer) == 0) observers_.emplace(observer, ++lastMark_);
}

uint64_t TransferObserverRegistry::LastMark() {
    boost::unique_lock<boost::recursive_mutex> guard(lock_);
    return lastMark_;
}

uint64_t TransferObserverRegistry::Remove(DeviceTransferObserver* observer) {
    boost::unique_lock<boost::recursive_mutex> guard(lock_);
    Observers::iterator found = observers_.find(observer);
    if (found == observers_.end()) return 0;
    const uint64_t mark = found->second;
    // Erasing the entry the running notification stands on would leave it a dangling
    // iterator: step it on first and tell the loop not to advance again.
    if (notifying_ && current_ == found) {
        ++current_;
        erasedCurrent_ = true;
    }
    observers_.erase(found);
    return mark;
}

bool TransferObserverRegistry::Notify(const Notification& notification) {
    return Notify(notification, MarkFilter());
}

bool TransferObserverRegistry::Notify(const Notification& notification, const MarkFilter& include) {
    boost::unique_lock<boost::recursive_mutex> guard(lock_);
    if (notifying_) return false;
    notifying_ = true;
    current_ = observers_.begin();
    for (;;) {
        erasedCurrent_ = false;
        if (current_ == observers_.end()) break;
        try {
            if (!include || include(current_->second)) notification(*current_->first);
        } catch (const boost::thread_interrupted&) {
            // Swallowing the interruption would leave the dispatch worker unjoinable.
            notifying_ = false;
            throw;
        } catch (...) {
            // An observer's failure is its own; the others still hear about the transfer.
        }
        if (!erasedCurrent_) ++current_;
    }
    notifying_ = false;
    return true;
}

}  // namespace dmGantry
