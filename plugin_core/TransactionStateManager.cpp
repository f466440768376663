/*
 * One mutex guards the failure list, the transfer's state and the pointer to its receiver, so each
 * operation sees and leaves them in step. BeginTransfer clears the last outcome and records the
 * receiver, a waiter then sleeps until the state is complete or the deadline passes, and
 * EndTransfer forgets the receiver. The outcome has to be read with GetState before EndTransfer,
 * which lifts the block on SetState and so lets a late verdict overwrite a failure.
 */
#include "TransactionStateManager.h"

#include <algorithm>

#include <boost/chrono/system_clocks.hpp>

namespace qxplugin {

TransactionStateManager::TransactionStateManager()
    : transferring_(nullptr), transferFailed_(false) {}

TransactionStateManager::~TransactionStateManager() = default;

void TransactionStateManager::SetState(const TransactionState& state) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    if (transferFailed_) return;
    state_ = state;
    completed_.notify_all();
}

void TransactionStateManager::WaitForCompletion() {
    boost::unique_lock<boost::mutex> lock(mutex_);
    if (state_.complete) return;
    // An absolute deadline on the UTC clock: waking up early, spuriously or for another
    // notification, does not stretch the overall wait.
    const auto deadline = boost::chrono::time_point_cast<boost::chrono::microseconds>(
                              boost::chrono::system_clock::now()) +
                          boost::chrono::microseconds(kTransferTimeoutMicroseconds);
    // The wait gives up the mutex while asleep, so that SetState and PostDeviceFailure can get in,
    // and holds it again whenever the condition is checked.
    completed_.wait_until(lock, deadline, [this] { return state_.complete; });
}

TransactionState TransactionStateManager::GetState() const {
    boost::unique_lock<boost::mutex> lock(mutex_);
    return state_;
}

bool TransactionStateManager::HasFailed(const boost::shared_ptr<dmGantry::Device>& device) const {
    boost::unique_lock<boost::mutex> lock(mutex_);
    return HasFailedLocked(device);
}

bool TransactionStateManager::HasFailedLocked(
    const boost::shared_ptr<dmGantry::Device>& device) const {
    // The caller must already hold mutex_. It is not recursive, so calling HasFailed from a method
    // that has locked it would deadlock.
    return std::any_of(failed_.begin(), failed_.end(),
                       [&](const boost::weak_ptr<dmGantry::Device>& failed) {
                           // Neither owner ordered before the other means the same owner. This
                           // comparison also works on an entry whose receiver is gone, without
                           // locking it.
                           return !failed.owner_before(device) && !device.owner_before(failed);
                       });
}

void TransactionStateManager::PostDeviceFailure(const boost::shared_ptr<dmGantry::Device>& device,
                                                const icu::UnicodeString& message) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    if (!device) return;
    if (!HasFailedLocked(device)) failed_.push_back(device);
    failure_ = message;
    // transferring_ is null between transfers and so never equals a device here. A second failure
    // during one transfer keeps the first one's message.
    if (device.get() != transferring_ || transferFailed_) return;
    transferFailed_ = true;
    state_.complete = true;
    state_.succeeded = false;
    state_.message = message;
    state_.receiverFailed = true;
    completed_.notify_all();
}

bool TransactionStateManager::BeginTransfer(const boost::shared_ptr<dmGantry::Device>& device,
                                            icu::UnicodeString& refusal) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    if (HasFailedLocked(device)) {
        refusal = failure_;
        return false;
    }
    // A complete state left from the previous transfer would make WaitForCompletion return at once
    // with the old verdict.
    state_ = TransactionState();
    transferring_ = device.get();
    transferFailed_ = false;
    return true;
}

void TransactionStateManager::EndTransfer() {
    boost::unique_lock<boost::mutex> lock(mutex_);
    transferring_ = nullptr;
    transferFailed_ = false;
}

void TransactionStateManager::Reset() {
    boost::unique_lock<boost::mutex> lock(mutex_);
    state_ = TransactionState();
    failed_.clear();
    failure_.remove();
    transferring_ = nullptr;
    transferFailed_ = false;
}

}  // namespace qxplugin
