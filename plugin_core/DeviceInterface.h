// The plugin core's facade: the one object through which both browser adapters reach the device
// library. Every operation runs on the page's thread, never two at once; AttachDevice blocks for
// up to about five seconds and the add operations for up to about twenty (plus up to five
// after a time-out, to learn whether the receiver still answers before sending to it again). Failures become
// sentences in the error queue (the add operations also answer false); no std::exception
// leaves an operation. The device library is reached through GetDeviceLibrary().
#ifndef QX_PLUGIN_CORE_DEVICE_INTERFACE_H
#define QX_PLUGIN_CORE_DEVICE_INTERFACE_H

#include <functional>
#include <list>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <unicode/unistr.h>

#include "FailureKinds.h"
#include "GeocacheRecords.h"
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

    // The sentence an add without a label queues; `word` is "geocache" or "waypoint". For
    // callers that refuse such an item before it reaches a DeviceInterface (a dry run).
    static icu::UnicodeString NoLabelSentence(const icu::UnicodeString& word);

    int GetErrorCount() const;
    // The oldest message, removed from the queue; empty when there is none.
    icu::UnicodeString GetNextError();
    // The message GetNextError would return, left in the queue, so that a caller can get the
    // memory to hand it on before taking it off.
    icu::UnicodeString PeekNextError() const;
    // What kind of failure the message GetNextError would return reports (None when the queue
    // is empty), for callers that act on it rather than show it.
    FailureKind PeekNextErrorKind() const;
    void AttachDevice();
    void UnattachDevice();
    icu::UnicodeString GetDeviceModel() const;
    // Whether a receiver is attached now. The device manager that AttachDevice started goes on
    // watching even when it found none, and attaches a receiver that comes later; one that is
    // unplugged leaves none attached.
    bool IsReceiverAttached() const;
    // Whether the attached receiver has failed (stopped answering its connection) since the
    // attach; it stays attached, and refused, until the next AttachDevice or UnattachDevice.
    bool HasReceiverFailed() const;
    // `listener` runs on a receiver's own thread whenever one fails, so that a caller that waits
    // between calls can look at HasReceiverFailed. Set before the first AttachDevice; it must
    // not block.
    void SetReceiverFailureListener(std::function<void()> listener);
    // Queues a message of the adapter's own, about the browser it runs in, behind the others.
    void QueueMessage(const icu::UnicodeString& message);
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
    void ReleaseDeviceManager();
    // Whether `device` answers a Version Request within the attach poll's time.
    bool StillAnswers(const boost::shared_ptr<dmGantry::Device>& device);
    void AppendError(FailureKind kind, const icu::UnicodeString& message);
    void AppendError(FailureKind kind, const char* message);
    void AppendFormattedError(FailureKind kind, const char* pattern, const icu::UnicodeString& word);

    struct QueuedError {
        icu::UnicodeString message;
        FailureKind kind;
    };
    std::list<QueuedError> errorQueue_;
    boost::shared_ptr<PluginDeviceObserver> observer_;
    boost::shared_ptr<dmGantry::DeviceManager> deviceManager_;
    CacheTypeTable cacheTypes_;
    TransactionStateManager transactionStateManager_;
    // The receiver whose last transfer timed out: before the next one, it must show that it
    // still answers. Weak: it identifies the receiver and keeps nothing alive.
    boost::weak_ptr<dmGantry::Device> unconfirmed_;
};

}  // namespace qxplugin

#endif
