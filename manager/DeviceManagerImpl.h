// The device manager: owns the receivers it found, keyed by device instance id, and tells its
// lifecycle observers when they arrive, become ready, fail and go.
//
// Threads: the thread that calls StartMonitoring is the owner thread. It owns the device-change
// window, runs every discovery pass (in StartMonitoring and from its message dispatch) and must
// also call StopMonitoring and release the manager. ReportReady and ReportFailed come from the
// receivers' read-dispatch threads. The registry lock is a leaf: it is never held while an
// observer is called, a receiver is probed or opened, or a receiver is destroyed.
#ifndef QX_MANAGER_DEVICE_MANAGER_IMPL_H
#define QX_MANAGER_DEVICE_MANAGER_IMPL_H

#include <map>
#include <utility>
#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <unicode/unistr.h>

#include "LifecycleObserverSet.h"
#include "MessageWindows.h"
#include "ReceiverSource.h"
#include "dmGantry/DeviceManager.h"

namespace dmGantry {

class StatusSinkProxy;
class DeviceChangeSubscription;

class DeviceManagerImpl : public DeviceManager, public DeviceStatusSink {
public:
    static const char* const WindowClassName;

    // Registers the window class (once per process). Throws dbc::postcondition_error when the
    // class can be neither registered nor found registered.
    explicit DeviceManagerImpl(std::shared_ptr<ReceiverSource> source);
    virtual ~DeviceManagerImpl();

    DeviceManagerImpl(const DeviceManagerImpl&) = delete;
    DeviceManagerImpl& operator=(const DeviceManagerImpl&) = delete;

    // DeviceManager
    void StartMonitoring() override;
    void StopMonitoring() override;
    bool IsMonitoring() const override;
    void AddObserver(DeviceLifecycleObserver* observer) override;
    void RemoveObserver(DeviceLifecycleObserver* observer) override;

    // DeviceStatusSink
    void ReportReady(const boost::shared_ptr<Device>& device) override;
    void ReportFailed(const boost::shared_ptr<Device>& device) override;

    // One discovery pass: drop the receivers that are gone, then open and announce the new ones.
    void EnumerateDevices();

    // The device-change window, 0 while not monitoring.
    platform::WindowHandle GetWindow() const { return window_; }
    // How many receivers the registry holds now (diagnostics).
    size_t GetReceiverCount() const;

    static platform::MessageResult WindowProcedure(platform::WindowHandle window,
                                                   uint32_t message, platform::MessageParam wParam,
                                                   platform::MessageParam lParam);

private:
    using DeviceRegistry = std::map<icu::UnicodeString, boost::shared_ptr<Device> >;
    using ReceiverList = std::vector<std::pair<icu::UnicodeString, boost::shared_ptr<Device> > >;

    void RemovalPass();
    void ArrivalPass();
    boost::shared_ptr<Device> CreateReceiver(const HidInterfaceInfo& info);
    void DestroyWindowAndReceivers();

    platform::WindowHandle window_;
    DeviceRegistry registry_;
    // Receivers that reported failure since the last pass, out of the registry (same lock).
    ReceiverList failed_;
    LifecycleObserverSet observers_;

    mutable boost::mutex registryLock_;
    std::shared_ptr<ReceiverSource> source_;
    std::shared_ptr<StatusSinkProxy> sink_;
    std::shared_ptr<DeviceChangeSubscription> deviceChanges_;
};

}  // namespace dmGantry

#endif
