/*
 * Broadcasts one device-change event code from a short-lived thread.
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
    // The join pumps no messages, so the caller's own windows handle the broadcast only
    // afterwards.
    announcer.join();
}

}  // namespace testing
}  // namespace dmGantry
