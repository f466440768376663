/*
 * Raises WM_DEVICECHANGE for tests, system-wide from a helper thread or just for the caller's
 * windows, and runs a plain user32 loop in which the calling thread receives messages.
 */
#include "SystemBroadcast.h"

#include <thread>

#include <windows.h>

namespace dmGantry {
namespace testing {

void BroadcastDeviceChangeLikeTheSystem(uintptr_t eventCode) {
    std::thread announcer([eventCode] {
        DWORD recipients = BSM_APPLICATIONS;
        ::BroadcastSystemMessageW(0, &recipients, WM_DEVICECHANGE, eventCode, 0);
    });
    // A std::thread destroyed while still joinable would end the program.
    announcer.join();
}

namespace {
BOOL CALLBACK NotifyOfDeviceChange(HWND window, LPARAM code) {
    ::SendNotifyMessageW(window, WM_DEVICECHANGE, static_cast<WPARAM>(code), 0);
    // FALSE would stop the enumeration after the first window.
    return TRUE;
}
}  // namespace

void NotifyOwnWindowsOfDeviceChange(uintptr_t eventCode) {
    ::EnumThreadWindows(::GetCurrentThreadId(), &NotifyOfDeviceChange, static_cast<LPARAM>(eventCode));
}

void PumpLikeAnotherMessageLoop(uint32_t milliseconds) {
    const ULONGLONG end = ::GetTickCount64() + milliseconds;
    // The wait shrinks each round: of 100 ms, a message after 30 leaves 70. Checking now < end
    // first keeps the unsigned difference from wrapping.
    for (ULONGLONG now = ::GetTickCount64(); now < end; now = ::GetTickCount64()) {
        ::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(end - now), QS_ALLINPUT,
                                      MWMO_INPUTAVAILABLE);
        MSG message;
        // Messages sent from other threads are handled inside PeekMessageW itself, even when it
        // returns FALSE.
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }
}

}  // namespace testing
}  // namespace dmGantry
