// The one place where Win32 error codes of HID I/O get their meaning. A failure keeps its
// Windows code; what changes with the code is only whether the device is taken to be gone
// (later reads and writes then fail the same way at once, without touching the handle) and
// whether a cancelled read was our own teardown.
#ifndef QX_TRANSPORT_PLATFORM_WINDOWS_WIN_ERRORS_H
#define QX_TRANSPORT_PLATFORM_WINDOWS_WIN_ERRORS_H

#include <windows.h>

#include "HidPlatform.h"

namespace dmGantry {
namespace platform {
namespace windows {

// Where in an overlapped transfer a step failed.
enum class IoStage {
    Call,    // ReadFile or WriteFile refused the transfer
    Wait,    // waiting for its completion failed
    Result,  // the transfer completed with an error (GetOverlappedResult)
};

// Codes that mean the device under an open handle has gone:
// - ERROR_DEVICE_NOT_CONNECTED (1167): Windows, after an unplug;
// - ERROR_ACCESS_DENIED (5): wine 8's hidclass fails every transfer on a removed device with
//   STATUS_DELETE_PENDING, which reaches Win32 as this code;
// - ERROR_FILE_NOT_FOUND (2) and ERROR_NO_SUCH_DEVICE (433): a device node that vanished.
bool MeansDeviceGone(DWORD code);

// The seam's result for a failed step; every failure keeps its code.
IoResult MapIoFailure(IoStage stage, DWORD code);

IoResult CompletedIo(size_t transferred);
IoResult TimedOutIo();
IoResult WokenIo();

}  // namespace windows
}  // namespace platform
}  // namespace dmGantry

#endif
