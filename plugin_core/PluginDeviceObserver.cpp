/*
 * Tracks receivers in two stages: arrival records a weak reference, and readiness makes the
 * receiver the attached one, notes its address and wakes waiting threads. Comparing the two
 * records yields receivers that arrived but never became ready. Removal empties all of this state,
 * while a failure leaves it alone and goes to the transaction manager, then to the listener.
 */
#include "PluginDeviceObserver.h"

#include <boost/chrono/system_clocks.hpp>

namespace qxplugin {

const char* const kDeviceNotAvailableMessage =
    "The device is not available. Click the Help button to view troubleshooting tips.";

PluginDeviceObserver::PluginDeviceObserver(TransactionStateManager* transactionStateManager)
    : transactionStateManager_(transactionStateManager) {}

PluginDeviceObserver::~PluginDeviceObserver() = default;

void PluginDeviceObserver::DeviceArrived(boost::shared_ptr<dmGantry::Device> device) {
    if (!device) return;
    boost::unique_lock<boost::recursive_mutex> lock(lock_);
    announced_.push_back(device);
}

void PluginDeviceObserver::DeviceReady(boost::shared_ptr<dmGantry::Device> device) {
    // Declared outside the locked block so that, if this is the last reference, the replaced
    // receiver is destroyed after the lock is released.
    boost::shared_ptr<dmGantry::Device> previous;
    {
        boost::unique_lock<boost::recursive_mutex> lock(lock_);
        previous.swap(device_);
        device_ = device;
        if (device) readied_.insert(device.get());
    }
    deviceAttached_.notify_all();
}

void PluginDeviceObserver::DeviceFailed(boost::shared_ptr<dmGantry::Device> device) {
    transactionStateManager_->PostDeviceFailure(
        device, icu::UnicodeString(kDeviceNotAvailableMessage, -1, US_INV));
    if (failureListener_) failureListener_();
}

void PluginDeviceObserver::DeviceRemoved(boost::shared_ptr<dmGantry::Device> device) {
    {
        boost::unique_lock<boost::recursive_mutex> lock(lock_);
        readied_.erase(device.get());
    }
    ClearDevice();
}

void PluginDeviceObserver::ClearDevice() {
    boost::shared_ptr<dmGantry::Device> previous;
    {
        boost::unique_lock<boost::recursive_mutex> lock(lock_);
        previous.swap(device_);
        announced_.clear();
        readied_.clear();
    }
}

boost::shared_ptr<dmGantry::Device> PluginDeviceObserver::CurrentDevice() const {
    boost::unique_lock<boost::recursive_mutex> lock(lock_);
    return device_;
}

std::vector<boost::shared_ptr<dmGantry::Device> > PluginDeviceObserver::UnidentifiedReceivers()
    const {
    std::vector<boost::shared_ptr<dmGantry::Device> > receivers;
    boost::unique_lock<boost::recursive_mutex> lock(lock_);
    for (const boost::weak_ptr<dmGantry::Device>& announced : announced_) {
        boost::shared_ptr<dmGantry::Device> receiver = announced.lock();
        // An expired entry locks to null and is skipped. With A and B announced and only A ready,
        // the result is B.
        if (receiver && readied_.count(receiver.get()) == 0) receivers.push_back(receiver);
    }
    return receivers;
}

bool PluginDeviceObserver::HasDevice() const {
    boost::unique_lock<boost::recursive_mutex> lock(lock_);
    return static_cast<bool>(device_);
}

bool PluginDeviceObserver::WaitForDevice(boost::chrono::milliseconds timeout) const {
    // Fixed once, so wakeups that find no receiver don't extend the wait.
    const boost::chrono::steady_clock::time_point deadline = boost::chrono::steady_clock::now() + timeout;
    boost::unique_lock<boost::recursive_mutex> lock(lock_);
    // Waiting releases one level of the recursive lock. A caller already holding it would keep
    // DeviceReady out until the timeout.
    return deviceAttached_.wait_until(lock, deadline, [this] { return device_ != nullptr; });
}

icu::UnicodeString PluginDeviceObserver::GetDeviceModel() const {
    boost::unique_lock<boost::recursive_mutex> lock(lock_);
    return device_ ? device_->GetModelName() : icu::UnicodeString();
}

}  // namespace qxplugin
