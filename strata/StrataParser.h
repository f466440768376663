// The protocol endpoint of one receiver. As the transport's read delegate it reassembles HID
// packets into Strata frames, acknowledges what needs it and turns receiver messages into
// identification, cancelled requests and transfer notifications; as the write observer it
// counts transport failures so that a dead receiver is reported once. It also builds and queues
// every request the library sends. While the verdicts are in doubt (a client gave its request
// up, see VerdictLedger) it holds back the requests that a verdict answers.
//
// Threads: ReadAsyncCompleted/ReadAsyncFailed (and so every handler and notification) run on
// the read-dispatch thread, one packet at a time; WriteAsync* on the write worker; requests and
// observer registration on client threads; AttachWriter/DetachWriter on the owner thread.
// Diagnostics go to standard error and never block.
#ifndef QX_STRATA_STRATA_PARSER_H
#define QX_STRATA_STRATA_PARSER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <unicode/unistr.h>

#include "AsyncIo.h"
#include "Frame.h"
#include "ProtocolListener.h"
#include "QueuedWriter.h"
#include "TransferObserverRegistry.h"
#include "VerdictLedger.h"
#include "dmGantry/DeviceTransfer.h"
#include "dmGantry/Waypoint.h"

namespace dmGantry {

class StrataParser : public AsyncReadDelegate, public AsyncWriteObserver {
public:
    // Consecutive transport failures (a 2-second read that saw nothing is one) that make a
    // receiver failed; any completed read or write starts the count again.
    static constexpr uint32_t kFailureLimit = 10;

    // listener may be null: frames are then validated but nothing is dispatched.
    explicit StrataParser(ProtocolListener* listener);
    ~StrataParser() override;

    StrataParser(const StrataParser&) = delete;
    StrataParser& operator=(const StrataParser&) = delete;

    // Until a writer is attached requests are built (so their checks still throw) and dropped.
    // Throws dbc::precondition_error for a null writer or a packet size that cannot carry the
    // two packet header bytes and a frame byte.
    void AttachWriter(const boost::shared_ptr<QueuedWriter>& writer, uint32_t packetSize);
    // Gives up the parser's reference. When it returns no request of this parser is being
    // handed to the writer any more, so the owner can release its own reference and know the
    // writer's worker is gone.
    void DetachWriter();

    // AsyncReadDelegate
    void ReadAsyncFailed(int32_t id, const icu::UnicodeString& message, int32_t code) override;
    void ReadAsyncCompleted(int32_t id, const uint8_t* data, int32_t length) override;

    // AsyncWriteObserver
    void WriteAsyncFailed(const WriteRequest& request, const icu::UnicodeString& message,
                          int32_t code) override;
    void WriteAsyncCompleted(const WriteRequest& request) override;

    // Requests. All return once the request is queued; failures are thrown to the caller and
    // requests queued before a failure stay queued.
    void SendVersionRequest();
    void SendTransferAck(uint16_t messageId, uint16_t payloadChecksum);
    void SendNamedWaypointCommand(const icu::UnicodeString& name);
    void SendWaypointRequest();
    void SendWaypointRequest(const icu::UnicodeString& name);
    void SendWaypointList(const std::vector<boost::shared_ptr<Waypoint> >& waypoints);
    void SendFileRequest(const icu::UnicodeString& path);

    void AddTransferObserver(DeviceTransferObserver* observer) { observers_.Add(observer); }
    // An observer removed while its request still waits for a verdict gives that request up.
    void RemoveTransferObserver(DeviceTransferObserver* observer);

    // Learnt from Output Version; only ever switched on.
    bool HasCommentContinuation() const { return commentContinuation_.load(); }
    bool HasContinuationMarker() const { return continuationMarker_.load(); }

private:
    struct Outgoing {
        uint16_t messageId;
        std::vector<uint8_t> payload;
        int32_t maxAttempts;
    };

    // A group of requests that goes to the writer together (a waypoint and its comment
    // chunks), encoded, with the newest registration mark when it was sent.
    struct Group {
        std::vector<Outgoing> requests;
        std::vector<strata::EncodedFrame> frames;
        uint64_t lastMark;
    };

    void Enqueue(const std::vector<Outgoing>& requests);
    // Both with the writer lock held.
    void HandToWriter(const Group& group);
    void HandOverHeldBack();
    // Hands the held-back requests to the writer once the verdicts are no longer in doubt.
    // Called on the read-dispatch thread after every read, so that the doubt's end by time is
    // noticed within a read's time-out.
    void ReleaseHeldBack();
    void CountFailure();
    void ClearFailures();

    void TakeReadPacket(const uint8_t* data, int32_t length);
    void AppendToReceiveBuffer(const uint8_t* bytes, size_t count);
    void ReportCorruptedMessage(const char* error) const;
    void DispatchMessage(uint16_t messageId, const std::vector<uint8_t>& payload,
                         uint16_t payloadChecksum);

    void ProcessVersionMessage(const std::vector<uint8_t>& payload);
    void ProcessTransferAckMessage(const std::vector<uint8_t>& payload);
    void ProcessTransferErrorMessage(const std::vector<uint8_t>& payload);
    void ProcessTransferCompleteMessage(const std::vector<uint8_t>& payload);
    void ProcessWaypointMessage(const std::vector<uint8_t>& payload);
    void ProcessCommentMessage(const std::vector<uint8_t>& payload);
    void ProcessFileHeaderMessage(const std::vector<uint8_t>& payload);

    void DeliverPendingWaypoint();
    void NotifyTransferEvent(const DeviceTransferEvent& event);

    ProtocolListener* listener_;
    TransferObserverRegistry observers_;
    VerdictLedger verdicts_;

    // Read-dispatch thread only.
    boost::shared_array<uint8_t> receiveBuffer_;
    size_t receiveUsed_;
    size_t receiveCapacity_;
    icu::UnicodeString serialNumber_;
    boost::shared_ptr<Waypoint> pendingWaypoint_;
    uint32_t pendingPosition_;
    uint32_t pendingTotal_;

    boost::mutex failureLock_;
    uint32_t failureCount_;  // since the last completed read or write

    // Held while a request is handed to the writer, so DetachWriter waits for it.
    boost::mutex writerLock_;
    boost::shared_ptr<QueuedWriter> writer_;
    uint32_t packetSize_;
    // Requests answered by a verdict, sent while verdicts were in doubt (under the writer lock).
    std::vector<Group> heldBack_;
    std::atomic<bool> holdingBack_;

    std::atomic<bool> commentContinuation_;
    std::atomic<bool> continuationMarker_;
};

}  // namespace dmGantry

#endif
