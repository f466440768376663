// Whether a HID interface is a QX receiver, judged from the USB ids in its instance id.
#ifndef QX_MANAGER_RECEIVER_CANDIDATE_H
#define QX_MANAGER_RECEIVER_CANDIDATE_H

#include <cstdint>

#include <unicode/unistr.h>

namespace dmGantry {

// Finds the first VID_xxxx&PID_xxxx pair anywhere in the id (any letter case, one to four hex
// digits each). False when there is none or ICU reports an error.
bool ParseUsbIds(const icu::UnicodeString& instanceId, int32_t& vendorId, int32_t& productId);

// True only for exactly ReceiverVendorId and ReceiverProductId.
bool IsReceiverInstanceId(const icu::UnicodeString& instanceId);

}  // namespace dmGantry

#endif
