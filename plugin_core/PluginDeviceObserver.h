// Keeps the one receiver the plugin talks to, from the device library's lifecycle
// notifications, and ends a pending transfer when the receiver fails.
// DeviceArrived and DeviceRemoved come on the thread running the manager's enumeration (the
// page's thread); DeviceReady and DeviceFailed on the receiver's read-dispatch thread. The
// recursive lock guards the attached receiver; the page's thread holds it for a whole transfer,
// so DeviceReady and DeviceRemoved from other threads wait until the transfer is over.
#ifndef QX_PLUGIN_CORE_PLUGIN_DEVICE_OBSERVER_H
#define QX_PLUGIN_CORE_PLUGIN_DEVICE_OBSERVER_H

#include <boost/chrono/duration.hpp>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <unicode/unistr.h>

#include "TransactionStateManager.h"
#include "dmGantry/DeviceManager.h"

namespace qxplugin {

// What DeviceFailed posts and what adds report until the next attach.
extern const char* const kDeviceNotAvailableMessage;

class PluginDeviceObserver : public dmGantry::DeviceLifecycleObserver {
public:
    // The attached receiver under the observer's lock; the lock is held while this lives.
    class DeviceGuard {
    public:
        explicit DeviceGuard(PluginDeviceObserver& observer)
            : lock_(observer.lock_), device_(observer.device_) {}
        const boost::shared_ptr<dmGantry::Device>& Device() const { return device_; }

    private:
        boost::unique_lock<boost::recursive_mutex> lock_;
        boost::shared_ptr<dmGantry::Device> device_;
    };

    explicit PluginDeviceObserver(TransactionStateManager* transactionStateManager);
    ~PluginDeviceObserver() override;

    PluginDeviceObserver(const PluginDeviceObserver&) = delete;
    PluginDeviceObserver& operator=(const PluginDeviceObserver&) = delete;

    void DeviceArrived(boost::shared_ptr<dmGantry::Device> device) override;
    void DeviceReady(boost::shared_ptr<dmGantry::Device> device) override;
    // Takes no lock and keeps the attached receiver: it runs on the failed receiver's own
    // read-dispatch thread, possibly while the page's thread holds the lock for a transfer.
    // The failure is that receiver's: adds to another one go on.
    void DeviceFailed(boost::shared_ptr<dmGantry::Device> device) override;
    void DeviceRemoved(boost::shared_ptr<dmGantry::Device> device) override;

    // Called on the failing receiver's read-dispatch thread after each DeviceFailed, so that the
    // page's thread can stop counting that receiver as attached. Set before the first attach;
    // the listener must not block.
    void SetFailureListener(std::function<void()> listener) { failureListener_ = std::move(listener); }

    void ClearDevice();
    bool HasDevice() const;
    // A copy of the attached receiver (possibly empty), taken under the lock and not held.
    boost::shared_ptr<dmGantry::Device> CurrentDevice() const;
    // The receivers announced since the last ClearDevice that are still present but have
    // never reported ready.
    std::vector<boost::shared_ptr<dmGantry::Device> > UnidentifiedReceivers() const;
    // Blocks the calling thread until a receiver is attached or `timeout` has passed; answers
    // whether one is attached. Must not be called while holding the lock.
    bool WaitForDevice(boost::chrono::milliseconds timeout) const;
    DeviceGuard AcquireDevice() { return DeviceGuard(*this); }
    icu::UnicodeString GetDeviceModel() const;

private:
    boost::shared_ptr<dmGantry::Device> device_;
    mutable boost::recursive_mutex lock_;
    mutable boost::condition_variable_any deviceAttached_;  // signalled by DeviceReady
    TransactionStateManager* transactionStateManager_;
    // Under the lock. Keys and entries only identify receivers; nothing here keeps one alive.
    std::set<const dmGantry::Device*> readied_;
    std::vector<boost::weak_ptr<dmGantry::Device> > announced_;
    std::function<void()> failureListener_;  // set before any receiver thread runs
};

}  // namespace qxplugin

#endif
