// The device library's public entry: the factory, the manager and lifecycle notifications.
// The thread that calls StartMonitoring is the owner thread: it runs every discovery pass and
// receives DeviceArrived and DeviceRemoved; DeviceReady and DeviceFailed arrive on the
// receiver's read-dispatch thread, so observers must be thread-safe.
#ifndef DMGANTRY_DEVICE_MANAGER_H
#define DMGANTRY_DEVICE_MANAGER_H

#include <boost/shared_ptr.hpp>

#include "dmGantry/Device.h"
#include "dmGantry/Export.h"

namespace dmGantry {

class DeviceLifecycleObserver {
public:
    virtual ~DeviceLifecycleObserver() = default;
    virtual void DeviceArrived(boost::shared_ptr<Device> device) = 0;
    virtual void DeviceReady(boost::shared_ptr<Device> device) = 0;
    virtual void DeviceFailed(boost::shared_ptr<Device> device) = 0;
    virtual void DeviceRemoved(boost::shared_ptr<Device> device) = 0;
};

class DeviceManager {
public:
    virtual void StartMonitoring() = 0;
    virtual void StopMonitoring() = 0;
    virtual bool IsMonitoring() const = 0;
    virtual void AddObserver(DeviceLifecycleObserver* observer) = 0;
    virtual void RemoveObserver(DeviceLifecycleObserver* observer) = 0;

protected:
    ~DeviceManager() = default;
};

class DeviceManagerFactory {
public:
    // The library's only export. Throws dbc::postcondition_error when the manager cannot be made.
    DMGANTRY_EXPORT static boost::shared_ptr<DeviceManager> CreateDeviceManager(
        DeviceLifecycleObserver* observer);
};

}  // namespace dmGantry

#endif
