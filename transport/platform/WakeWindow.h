// A message-only window of its owner thread whose only job is to end that thread's
// DispatchMessages wait: the owner thread of a device manager (qxlink's, each bridge session's)
// blocks there, and notifications from the library's threads post to this window to wake it.
#ifndef QX_TRANSPORT_PLATFORM_WAKE_WINDOW_H
#define QX_TRANSPORT_PLATFORM_WAKE_WINDOW_H

#include <functional>

#include <boost/chrono/duration.hpp>

#include "MessageWindows.h"

namespace dmGantry {
namespace platform {

class WakeWindow {
public:
    // Registers the class (every wake window of the process shares it) and creates the window
    // on the calling thread, which becomes the owner. Never throws: when the window cannot be
    // made, Made() is false and every wait is cut to kUnwakeableWait, since nothing could end
    // it early.
    WakeWindow();
    ~WakeWindow();  // owner thread
    WakeWindow(const WakeWindow&) = delete;
    WakeWindow& operator=(const WakeWindow&) = delete;

    static constexpr boost::chrono::milliseconds kUnwakeableWait{100};

    bool Made() const { return window_ != 0; }
    // Any thread; does nothing when the window could not be made.
    void Wake() const { Wake(window_); }
    // For a thread that may outlive the window: it keeps the handle, never the object, and
    // wakes through it (a handle is never reused, so one that outlived its window does nothing).
    WindowHandle Handle() const { return window_; }
    static void Wake(WindowHandle window);
    // One round of the owner thread's messages: blocks until a message arrives or `timeout`
    // passes and returns how many were delivered. Owner thread only.
    size_t DispatchOnce(boost::chrono::milliseconds timeout) const;
    // Dispatches the owner thread's messages until `done` answers true or `timeout` has passed;
    // returns `done()`. Owner thread only.
    bool DispatchUntil(const std::function<bool()>& done, boost::chrono::milliseconds timeout) const;

private:
    WindowHandle window_ = 0;
};

}  // namespace platform
}  // namespace dmGantry

#endif
