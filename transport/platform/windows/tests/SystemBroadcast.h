// A device-change announcement as wine's plug-and-play service makes it, for tests: from
// another thread, WM_DEVICECHANGE sent to every top-level window without waiting for any.
// Kept apart from the tests because windows.h and the window service share names.
#ifndef QX_TRANSPORT_PLATFORM_WINDOWS_TESTS_SYSTEM_BROADCAST_H
#define QX_TRANSPORT_PLATFORM_WINDOWS_TESTS_SYSTEM_BROADCAST_H

#include <cstdint>

namespace dmGantry {
namespace testing {

void BroadcastDeviceChangeLikeTheSystem(uintptr_t eventCode);

// WM_DEVICECHANGE with `eventCode` queued for this thread's own top-level windows only (as
// the system's broadcast reaches them, without waiting), so that other test programs running
// at the same time hear nothing of it.
void NotifyOwnWindowsOfDeviceChange(uintptr_t eventCode);

// Retrieves and dispatches this thread's messages with user32 itself for `milliseconds`, as
// the message loop of the program hosting the library (a browser's) does.
void PumpLikeAnotherMessageLoop(uint32_t milliseconds);

}  // namespace testing
}  // namespace dmGantry

#endif
