#include "TransactionStateManager.h"

#include <boost/chrono/system_clocks.hpp>

namespace qxplugin {

TransactionStateManager::TransactionStateManager() : deviceFailed_(false) {}

TransactionStateManager::~TransactionStateManager() = default;

void TransactionStateManager::SetState(const TransactionState& state) {
    boost::unique_lock<boost::mutex> lock(mutex_);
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
    completed_.wait_until(lock, deadline, [this] { return state_.complete; });
}

TransactionState TransactionStateManager::GetState() const {
    boost::unique_lock<boost::mutex> lock(mutex_);
    return state_;
}

void TransactionStateManager::PostDeviceFailure(const TransactionState& state) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    state_ = state;
    deviceFailed_ = true;
    completed_.notify_all();
}

bool TransactionStateManager::BeginTransfer() {
    boost::unique_lock<boost::mutex> lock(mutex_);
    if (deviceFailed_) return false;
    state_ = TransactionState();
    return true;
}

void TransactionStateManager::Reset() {
    boost::unique_lock<boost::mutex> lock(mutex_);
    state_ = TransactionState();
    deviceFailed_ = false;
}

}  // namespace qxplugin
