#include "PluginDeviceObserver.h"

#include <boost/chrono/system_clocks.hpp>

namespace qxplugin {

const char* const kDeviceNotAvailableMessage =
    "The device is not available. Click the Help button to view troubleshooting tips.";

PluginDeviceObserver::PluginDeviceObserver(TransactionStateManager* transactionStateManager)
    : transactionStateManager_(transactionStateManager) {}

PluginDeviceObserver::~PluginDeviceObserver() = default;

void PluginDeviceObserver::DeviceArrived(boost::shared_ptr<dmGantry::Device>) {}

void PluginDeviceObserver::DeviceReady(boost::shared_ptr<dmGantry::Device> device) {
    boost::shared_ptr<dmGantry::Device> previous;
    {
        boost::unique_lock<boost::recursive_mutex> lock(lock_);
        previous.swap(device_);
        device_ = device;
    }
    deviceAttached_.notify_all();
}

void PluginDeviceObserver::DeviceFailed(boost::shared_ptr<dmGantry::Device>) {
    TransactionState state;
    state.complete = true;
    state.succeeded = false;
    state.message = icu::UnicodeString(kDeviceNotAvailableMessage, -1, US_INV);
    transactionStateManager_->PostDeviceFailure(state);
}

void PluginDeviceObserver::DeviceRemoved(boost::shared_ptr<dmGantry::Device>) {
    ClearDevice();
}

void PluginDeviceObserver::ClearDevice() {
    boost::shared_ptr<dmGantry::Device> previous;
    {
        boost::unique_lock<boost::recursive_mutex> lock(lock_);
        previous.swap(device_);
    }
}

bool PluginDeviceObserver::HasDevice() const {
    boost::unique_lock<boost::recursive_mutex> lock(lock_);
    return static_cast<bool>(device_);
}

bool PluginDeviceObserver::WaitForDevice(boost::chrono::milliseconds timeout) const {
    const boost::chrono::steady_clock::time_point deadline = boost::chrono::steady_clock::now() + timeout;
    boost::unique_lock<boost::recursive_mutex> lock(lock_);
    return deviceAttached_.wait_until(lock, deadline, [this] { return device_ != nullptr; });
}

icu::UnicodeString PluginDeviceObserver::GetDeviceModel() const {
    boost::unique_lock<boost::recursive_mutex> lock(lock_);
    return device_ ? device_->GetModelName() : icu::UnicodeString();
}

}  // namespace qxplugin
