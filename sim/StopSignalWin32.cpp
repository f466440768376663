/*
 * Funnels console control events and the receiver's own unplugging into one process-wide event
 * that Wait blocks on. The handler and Unplugged both set it, so Wait does not tell the two causes
 * apart.
 */
#include "StopSignal.h"

#include <windows.h>

#include <stdexcept>

namespace sim {
namespace {

// The console control handler has no argument: the one event it sets is the process's.
HANDLE stopEvent = nullptr;

// A nonzero return marks the console event as handled, which keeps the default handler from ending
// the process on Ctrl+C.
BOOL WINAPI OnConsoleControl(DWORD) { return ::SetEvent(stopEvent); }

}  // namespace

class StopSignal::Watch {
public:
    Watch() {
        // Manual reset, initially unset: once set it stays set, so a stop that comes before Wait
        // is not lost.
        stopEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!stopEvent || !::SetConsoleCtrlHandler(&OnConsoleControl, TRUE))
            throw std::runtime_error("The stop and unplug events could not be set up.");
    }
    // The handler is removed first, so that no later console event sets a closed handle.
    ~Watch() {
        ::SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
        ::CloseHandle(stopEvent);
        stopEvent = nullptr;
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    void Unplugged() { ::SetEvent(stopEvent); }
    void Wait() { ::WaitForSingleObject(stopEvent, INFINITE); }
};

StopSignal::StopSignal() : watch_(new Watch()) {}
StopSignal::~StopSignal() = default;
void StopSignal::Unplugged() { watch_->Unplugged(); }
void StopSignal::Wait() { watch_->Wait(); }

}  // namespace sim
