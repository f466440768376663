// A QueuedWriter that records instead of sending. The protocol target links this definition of
// QueuedWriter in place of the real one (whose worker paces sends 250 ms apart), so that every
// request the parser queues and every cancellation it asks for is seen at once and in order.
#ifndef QX_FUZZ_RECORDING_WRITER_H
#define QX_FUZZ_RECORDING_WRITER_H

#include <cstdint>
#include <vector>

#include "AsyncIo.h"

namespace qxfuzz {

struct RecordedCall {
    enum Kind { Enqueue, Cancel } kind;
    dmGantry::WriteRequest request;  // Enqueue only
    int32_t messageId;               // Cancel only
    uint16_t subId;                  // Cancel only
};

// Every call made on any QueuedWriter since the last ClearRecordedCalls.
std::vector<RecordedCall>& RecordedCalls();
void ClearRecordedCalls();

}  // namespace qxfuzz

#endif
