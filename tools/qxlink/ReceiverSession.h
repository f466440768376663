// The device library as qxlink's list and receive use it: a device manager on the calling
// (owner) thread, the receivers it announces, and waits that dispatch the owner thread's
// messages as a browser's message loop would. Notifications from the library's threads post a
// wake-up message to a window of the owner thread, so every wait blocks in DispatchMessages.
#ifndef QX_TOOLS_QXLINK_RECEIVER_SESSION_H
#define QX_TOOLS_QXLINK_RECEIVER_SESSION_H

#include <functional>
#include <vector>

#include <boost/chrono/duration.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "MessageWindows.h"
#include "dmGantry/DeviceManager.h"

namespace qxlink {

// A message-only window of the calling thread whose only job is to end a DispatchMessages wait.
class WakeWindow {
public:
    WakeWindow();  // throws std::runtime_error when the window cannot be made
    ~WakeWindow();
    WakeWindow(const WakeWindow&) = delete;
    WakeWindow& operator=(const WakeWindow&) = delete;
    // Any thread.
    void Wake() const;
    // Dispatches the owner thread's messages until `done` answers true or `timeout` has passed;
    // returns `done()`. Owner thread only.
    bool DispatchUntil(const std::function<bool()>& done, boost::chrono::milliseconds timeout) const;

private:
    dmGantry::platform::WindowHandle window_;
};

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
