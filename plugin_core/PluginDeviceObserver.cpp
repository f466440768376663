#include "PluginDeviceObserver.h"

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

icu::UnicodeString PluginDeviceObserver::GetDeviceModel() const {
    boost::unique_lock<boost::recursive_mutex> lock(lock_);
    return device_ ? device_->GetModelName() : icu::UnicodeString();
}

}  // namespace qxplugin
