#include "LinkedDeviceLibrary.h"

namespace qxplugin {

boost::shared_ptr<dmGantry::DeviceManager> LinkedDeviceLibrary::CreateDeviceManager(
    dmGantry::DeviceLifecycleObserver* observer) {
    return dmGantry::DeviceManagerFactory::CreateDeviceManager(observer);
}

void UseLinkedDeviceLibrary() {
    // Never destroyed: DeviceInterface objects may still be torn down during static
    // destruction.
    static LinkedDeviceLibrary* const library = new LinkedDeviceLibrary();
    SetDeviceLibrary(library);
}

}  // namespace qxplugin
