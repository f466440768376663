// The device library as qxlink's list and receive use it: a device manager on the calling
// (owner) thread, the receivers it announces, and waits that dispatch the owner thread's
// messages as a browser's message loop would. Notifications from the library's threads post a
// wake-up message to a window of the owner thread, so every wait blocks in DispatchMessages.
#ifndef QX_TOOLS_QXLINK_RECEIVER_SESSION_H
#define QX_TOOLS_QXLINK_RECEIVER_SESSION_H

#include <vector>

#include <boost/chrono/duration.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "WakeWindow.h"
#include "dmGantry/DeviceManager.h"

namespace qxlink {

using dmGantry::platform::WakeWindow;

class ReceiverSession : private dmGantry::DeviceLifecycleObserver {
public:
    ReceiverSession();  // creates the manager and starts monitoring; may throw
    ~ReceiverSession() override;
    ReceiverSession(const ReceiverSession&) = delete;
    ReceiverSession& operator=(const ReceiverSession&) = delete;

    // Waits until every receiver that arrived has identified itself or failed, at most `timeout`.
    void WaitForIdentification(boost::chrono::milliseconds timeout);
    // The receivers present, in arrival order.
    std::vector<boost::shared_ptr<dmGantry::Device> > Present() const;
    // The first receiver that identified itself, waiting for one at most `timeout`.
    boost::shared_ptr<dmGantry::Device> FirstReady(boost::chrono::milliseconds timeout);
    bool IsReady(const boost::shared_ptr<dmGantry::Device>& device) const;
    // Whether the receiver failed (DeviceFailed) or was unplugged (DeviceRemoved), and which.
    enum class Loss { None, Failed, Removed };
    Loss LossOf(const boost::shared_ptr<dmGantry::Device>& device) const;

    const WakeWindow& Wake() const { return wake_; }

private:
    struct Entry {
        boost::shared_ptr<dmGantry::Device> device;
        bool ready = false;
        bool failed = false;
    };
    void DeviceArrived(boost::shared_ptr<dmGantry::Device> device) override;
    void DeviceReady(boost::shared_ptr<dmGantry::Device> device) override;
    void DeviceFailed(boost::shared_ptr<dmGantry::Device> device) override;
    void DeviceRemoved(boost::shared_ptr<dmGantry::Device> device) override;
    Entry& EntryFor(const boost::shared_ptr<dmGantry::Device>& device);  // lock held

    WakeWindow wake_;
    mutable boost::mutex lock_;
    std::vector<Entry> entries_;
    boost::shared_ptr<dmGantry::DeviceManager> manager_;
};

}  // namespace qxlink

#endif
