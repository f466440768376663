// How the plugin core reaches the device library's factory. The core never names the library's
// exported function itself: the Internet Explorer adapter, the commands and the tests link the
// library and install LinkedDeviceLibrary (qx_plugin_core_linked), while the Netscape plugin
// binds the library lazily and installs a binding of its own.
#ifndef QX_PLUGIN_CORE_DEVICE_LIBRARY_H
#define QX_PLUGIN_CORE_DEVICE_LIBRARY_H

#include <boost/shared_ptr.hpp>

#include "dmGantry/DeviceManager.h"

namespace qxplugin {

class DeviceLibrary {
public:
    virtual ~DeviceLibrary() = default;
    // As DeviceManagerFactory::CreateDeviceManager: registers `observer` (may be null) and
    // returns the new manager, or throws.
    virtual boost::shared_ptr<dmGantry::DeviceManager> CreateDeviceManager(
        dmGantry::DeviceLifecycleObserver* observer) = 0;
};

// The process-wide binding; not owned, and it must outlive every DeviceInterface that uses it.
// Null (the default) means no device library: AttachDevice then reports that it could not
// create a device manager. Safe to call from any thread.
void SetDeviceLibrary(DeviceLibrary* library);
DeviceLibrary* GetDeviceLibrary();

}  // namespace qxplugin

#endif
