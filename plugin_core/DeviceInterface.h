// The plugin core's facade: the one object through which both browser adapters reach the device
// library. Every operation runs on the page's thread; AttachDevice blocks for up to about five
// seconds and the add operations for up to about twenty. Failures become sentences in the error
// queue; the add operations also answer false.
#ifndef QX_PLUGIN_CORE_DEVICE_INTERFACE_H
#define QX_PLUGIN_CORE_DEVICE_INTERFACE_H

#include <list>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <unicode/unistr.h>

#include "TransactionStateManager.h"
#include "dmGantry/DeviceManager.h"

namespace qxplugin {

class PluginDeviceObserver;

class DeviceInterface {
public:
    enum ItemKind { GeocacheItem = 1, WaypointItem = 2 };

    DeviceInterface();
    virtual ~DeviceInterface();

    DeviceInterface(const DeviceInterface&) = delete;
    DeviceInterface& operator=(const DeviceInterface&) = delete;

    int GetErrorCount() const;
    icu::UnicodeString GetNextError();
    void AttachDevice();
    void UnattachDevice();
    icu::UnicodeString GetDeviceModel() const;
    bool AddWaypoint(double latitude, double longitude, const icu::UnicodeString& label,
                     const icu::UnicodeString& cmt, int found);
    bool AddGeocache(const icu::UnicodeString& id, const icu::UnicodeString& label, double latitude,
                     double longitude, const icu::UnicodeString& type,
                     const icu::UnicodeString& cmt_header, const icu::UnicodeString& cmt_body,
                     const icu::UnicodeString& cmt_footer, int found);

private:
    bool AddItem(int kind, const icu::UnicodeString& id, const icu::UnicodeString& label,
                 double latitude, double longitude, const icu::UnicodeString& type,
                 const icu::UnicodeString& header, const icu::UnicodeString& body,
                 const icu::UnicodeString& footer, int found);

    std::list<icu::UnicodeString> errorQueue_;
    boost::shared_ptr<PluginDeviceObserver> observer_;
    boost::shared_ptr<dmGantry::DeviceManager> deviceManager_;
    std::vector<std::pair<icu::UnicodeString, int> > cacheTypes_;
    TransactionStateManager transactionStateManager_;
};

}  // namespace qxplugin

#endif
