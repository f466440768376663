#include "InterruptWatch.h"

#include <windows.h>

namespace qxlink {
namespace {

// The system calls this on a thread of its own for each event, so it may take the wake-up's
// lock like any other thread. Closing the console or logging off is left to the default
// handler: the system ends the process shortly after anyway.
BOOL WINAPI OnConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (InterruptRequested()) StopAtOnce();
    RequestInterrupt();
    return TRUE;
}

}  // namespace

class InterruptWatch::Listener {
public:
    Listener() : installed_(::SetConsoleCtrlHandler(&OnConsoleControl, TRUE) != 0) {}
    ~Listener() {
        if (installed_) ::SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

private:
    bool installed_;
};

InterruptWatch::InterruptWatch() : listener_(new Listener()) {}

InterruptWatch::~InterruptWatch() {
    listener_.reset();
    SetInterruptWake(std::function<void()>());
}

}  // namespace qxlink
