#include "dmGantry/DeviceManager.h"

#include "DeviceManagerImpl.h"
#include "HidReceiverSource.h"

namespace dmGantry {

boost::shared_ptr<DeviceManager> DeviceManagerFactory::CreateDeviceManager(
    DeviceLifecycleObserver* observer) {
    boost::shared_ptr<DeviceManagerImpl> manager(new DeviceManagerImpl(SystemReceiverSource()));
    if (observer != nullptr)
        manager->AddObserver(observer);
    return manager;
}

}  // namespace dmGantry
