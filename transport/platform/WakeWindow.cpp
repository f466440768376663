#include "WakeWindow.h"

#include <algorithm>

#include <boost/chrono/system_clocks.hpp>

namespace dmGantry {
namespace platform {

namespace {

const char kWakeClass[] = "dmGantry.OwnerThreadWake";
constexpr uint32_t kWakeMessage = 0x0400;  // the first message number free for applications

MessageResult WakeProcedure(WindowHandle window, uint32_t message, MessageParam w, MessageParam l) {
    return DefWindowProcedure(window, message, w, l);
}

}  // namespace

constexpr boost::chrono::milliseconds WakeWindow::kUnwakeableWait;

WakeWindow::WakeWindow() {
    WindowClass windowClass;
    windowClass.name = kWakeClass;
    windowClass.procedure = &WakeProcedure;
    if (!RegisterWindowClass(windowClass) && GetLastWindowError() != ErrorClassAlreadyExists) return;
    window_ = CreateWindowOfClass(kWakeClass, "", 0, HWND_MESSAGE);
}

WakeWindow::~WakeWindow() {
    if (window_ != 0) DestroyWindow(window_);
}

void WakeWindow::Wake(WindowHandle window) {
    if (window != 0) PostWindowMessage(window, kWakeMessage, 0, 0);
}

size_t WakeWindow::DispatchOnce(boost::chrono::milliseconds timeout) const {
    return DispatchMessages(window_ != 0 ? timeout : (std::min)(timeout, kUnwakeableWait));
}

bool WakeWindow::DispatchUntil(const std::function<bool()>& done, boost::chrono::milliseconds timeout) const {
    using Clock = boost::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!done()) {
        Clock::time_point now = Clock::now();
        if (now >= deadline) break;
        // One millisecond more, so a rounded-down remainder never ends the wait a little early.
        DispatchOnce(boost::chrono::duration_cast<boost::chrono::milliseconds>(deadline - now) +
                     boost::chrono::milliseconds(1));
    }
    return done();
}

}  // namespace platform
}  // namespace dmGantry
