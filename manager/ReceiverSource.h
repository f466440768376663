// Where discovery gets its interfaces, receivers and device-change events from: the HID
// platform with HidDevice in the library, a scripted source in tests. Owner thread, except
// that the watch callback runs on the source's own watch threads.
#ifndef QX_MANAGER_RECEIVER_SOURCE_H
#define QX_MANAGER_RECEIVER_SOURCE_H

#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <unicode/unistr.h>

#include "HidInterfaceEnumerator.h"
#include "HidPlatform.h"
#include "ReceiverLifetime.h"
#include "dmGantry/Device.h"

namespace dmGantry {

class ReceiverSource {
public:
    virtual ~ReceiverSource() = default;

    // The interfaces present now.
    virtual std::unique_ptr<InterfaceEnumerator> EnumerateInterfaces() = 0;

    // Creates a receiver and opens it on the path. If opening throws, the object is destroyed
    // and the exception leaves this call. Otherwise the receiver is returned in a shared pointer
    // whose deleter is `deleter`.
    virtual boost::shared_ptr<Device> OpenReceiver(const icu::UnicodeString& devicePath,
                                                   const ReceiverDeleter& deleter) = 0;

    // Starts watching for device changes; `callback` is called whenever a device node may have
    // come or gone, until the returned watches are destroyed.
    virtual std::vector<std::unique_ptr<platform::DeviceChangeWatch> > WatchDeviceChanges(
        platform::DeviceChangeCallback callback) = 0;
};

}  // namespace dmGantry

#endif
