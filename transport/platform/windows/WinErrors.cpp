#include "WinErrors.h"

namespace dmGantry {
namespace platform {
namespace windows {

namespace {

// winerror.h of some toolchains leaves this one out.
const DWORD kErrorNoSuchDevice = 433;

IoResult Make(IoResult::Outcome outcome, int32_t code, size_t transferred) {
    IoResult result;
    result.outcome = outcome;
    result.code = code;
    result.transferred = transferred;
    return result;
}

}  // namespace

// OverlappedStream latches on a read failure with one of these codes and stops calling the driver,
// so a passing error listed here would end the stream for good.
bool MeansDeviceGone(DWORD code) {
    switch (code) {
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_ACCESS_DENIED:
    case ERROR_FILE_NOT_FOUND:
    case kErrorNoSuchDevice:
        return true;
    default:
        return false;
    }
}

IoResult MapIoFailure(IoStage stage, DWORD code) {
    const int32_t kept = static_cast<int32_t>(code);
    switch (stage) {
    case IoStage::Call:
        return Make(IoResult::CallFailed, kept, 0);
    case IoStage::Wait:
        return Make(IoResult::WaitFailed, kept, 0);
    case IoStage::Result:
        break;
    }
    return Make(IoResult::ResultFailed, kept, 0);
}

// StartRead also returns this with 0 for a read merely under way.
IoResult CompletedIo(size_t transferred) { return Make(IoResult::Completed, 0, transferred); }
IoResult TimedOutIo() { return Make(IoResult::TimedOut, 0, 0); }
IoResult WokenIo() { return Make(IoResult::Woken, 0, 0); }

}  // namespace windows
}  // namespace platform
}  // namespace dmGantry
