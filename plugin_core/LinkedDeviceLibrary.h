// The device library bound at link time. Link qx_plugin_core_linked and call
// UseLinkedDeviceLibrary() once (before the first AttachDevice) to have the plugin core use it.
#ifndef QX_PLUGIN_CORE_LINKED_DEVICE_LIBRARY_H
#define QX_PLUGIN_CORE_LINKED_DEVICE_LIBRARY_H

#include "DeviceLibrary.h"

namespace qxplugin {

class LinkedDeviceLibrary : public DeviceLibrary {
public:
    boost::shared_ptr<dmGantry::DeviceManager> CreateDeviceManager(
        dmGantry::DeviceLifecycleObserver* observer) override;
};

// Installs a process-wide LinkedDeviceLibrary with SetDeviceLibrary; idempotent.
void UseLinkedDeviceLibrary();

}  // namespace qxplugin

#endif
