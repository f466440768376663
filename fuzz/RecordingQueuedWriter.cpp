/*
 * Implements QueuedWriter by appending each call to one list shared by all writers in the process.
 * The inner writer is only checked for null and stored, and nothing is sent.
 */
#include "QueuedWriter.h"

#include "RecordingWriter.h"
#include "dmGantry/ContractErrors.h"

namespace qxfuzz {

std::vector<RecordedCall>& RecordedCalls() {
    // A static inside the function exists from its first use, whatever order other files' statics
    // are built in.
    static std::vector<RecordedCall> calls;
    return calls;
}

void ClearRecordedCalls() { RecordedCalls().clear(); }

}  // namespace qxfuzz

namespace dmGantry {

// No worker: the targets run one input at a time on one thread.
QueuedWriter::QueuedWriter(AsyncWriter* inner) : inner_(inner) {
    if (!inner_)
        throw dbc::precondition_error(
            "QueuedWriter construction failed because the AsyncWriter was NULL.");
}

QueuedWriter::~QueuedWriter() = default;

// The observer is dropped, so it hears nothing about the request.
void QueuedWriter::Enqueue(const WriteRequest& request, AsyncWriteObserver*) {
    qxfuzz::RecordedCalls().push_back({qxfuzz::RecordedCall::Enqueue, request, 0, 0});
}

void QueuedWriter::Cancel(int32_t messageId, uint16_t subId) {
    qxfuzz::RecordedCalls().push_back(
        {qxfuzz::RecordedCall::Cancel, WriteRequest(), messageId, subId});
}

}  // namespace dmGantry
