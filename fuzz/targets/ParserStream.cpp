// A stream of input reports and transport outcomes into the protocol parser of one receiver.
//
// Input: one settings byte, then operations. An operation byte whose low three bits are 0 to 4
// is a packet: the next byte modulo 66 gives its length and that many bytes follow (fewer at the
// end of the input). 5 is a failed read, 6 a failed write, 7 a completed write.
//
// Beside the parser runs a model of its reassembly (append the packet's bytes, validate, forget
// the buffer once a frame was complete or malformed). The parser must queue exactly the
// acknowledgements and cancellations the model's frames call for, packet by packet, which it can
// only do if it never carries bytes of a dispatched or discarded frame into the next one. The
// model also counts consecutive transport failures since the last completed read or write: the
// communication failure is reported on the tenth and only then.
#include <cstring>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "FuzzTarget.h"
#include "ByteString.h"
#include "Frame.h"
#include "MessageIds.h"
#include "RecordingWriter.h"
#include "StrataParser.h"
#include "StrataWaypoint.h"

using namespace dmGantry;
using namespace dmGantry::strata;
using namespace qxfuzz;

namespace {

// Size of one report on the wire: two head bytes (marker and count) and up to 62 bytes of frame.
// The parser is attached with it, and the acknowledgement check measures packets against it.
const uint32_t kPacketSize = 64;
// Set as the waypoint's label limit in CreateWaypoint and checked again on delivery, so both
// places have to use the same value.
const int32_t kLabelLimit = 20;

// Shared sink of the listener and the observer. Nothing here is reset during a run: the loop notes
// counters and sizes before an operation and checks how much they grew.
struct Events {
    int versions = 0;
    int communicationFailures = 0;
    std::vector<DeviceTransferEvent> transferEvents;
    std::vector<boost::shared_ptr<Waypoint> > waypoints;
    // Runs parallel to `waypoints`: the same index holds the serial number that was delivered with
    // that waypoint.
    std::vector<icu::UnicodeString> waypointSerials;
    int fileHeaders = 0;
};

// Stands in for the owner of the parser: it counts what is reported and supplies the waypoints
// that the parser fills.
class RecordingListener : public ProtocolListener {
public:
    RecordingListener(Events& events, bool createWaypoints, int32_t commentLimit)
        : events_(events), createWaypoints_(createWaypoints), commentLimit_(commentLimit) {}

    void OnVersion(const char* manufacturer, const char* modelName, const char* firmwareVersion,
                   const char* fourth, const char* serialNumber) override {
        // strlen stops at the first NUL, so a text handed over without a terminator inside its
        // field would run into what follows and exceed its bound here.
        QX_FUZZ_CHECK(std::strlen(manufacturer) <= 32 && std::strlen(modelName) <= 32 &&
                          std::strlen(firmwareVersion) <= 32 && std::strlen(fourth) <= 48 &&
                          std::strlen(serialNumber) <= 16,
                      "An identification text ran past its field.");
        ++events_.versions;
    }

    boost::shared_ptr<Waypoint> CreateWaypoint() override {
        // With this setting the parser has to cope with a listener that supplies no waypoint; a
        // null one must not reach the observer, which the loop checks.
        if (!createWaypoints_) return boost::shared_ptr<Waypoint>();
        boost::shared_ptr<StrataWaypoint> waypoint = boost::make_shared<StrataWaypoint>();
        WaypointLimitSettings limits;
        limits.writable = true;
        limits.maxLabelLength = kLabelLimit;
        limits.supportsComment = true;
        limits.maxCommentLength = commentLimit_;
        limits.supportsElevation = true;
        // Symbols 0 to 31 count as supported, so received symbol numbers can fall on both sides of
        // the limit.
        for (int32_t symbol = 0; symbol < 32; ++symbol) limits.supportedSymbols.insert(symbol);
        waypoint->Configure(limits);
        return waypoint;
    }

    void OnCommunicationFailure() override { ++events_.communicationFailures; }

private:
    Events& events_;
    bool createWaypoints_;
    int32_t commentLimit_;
};

// Keeps what was delivered instead of checking it on the spot, because the model's expectation is
// compared after the parser's call has returned.
class RecordingObserver : public DeviceTransferObserver {
public:
    explicit RecordingObserver(Events& events) : events_(events) {}

    void OnTransferEvent(const DeviceTransferEvent& event) override {
        events_.transferEvents.push_back(event);
    }
    void OnWaypointReceived(uint32_t, uint32_t, const icu::UnicodeString& serialNumber,
                            const boost::shared_ptr<Waypoint>& waypoint) override {
        events_.waypoints.push_back(waypoint);
        events_.waypointSerials.push_back(serialNumber);
    }
    void OnFileHeaderReceived(uint16_t, uint16_t, const icu::UnicodeString&,
                              const icu::UnicodeString&, uint32_t) override {
        ++events_.fileHeaders;
    }

private:
    Events& events_;
};

// Transport that drops writes and notifies no one. The write outcomes the parser sees are
// therefore the ones the loop passes in, and the failure count stays predictable.
class NoWriter : public AsyncWriter {
public:
    void Write(const WriteRequest&) override {}
    void Write(const WriteRequest&, AsyncWriteObserver*) override {}
};

// The parser's reassembly as it must behave; the frame is shared with the parser.
class ReassemblyModel {
public:
    // The frame completed by this packet, if any.
    bool Take(const uint8_t* data, size_t length, ValidatedFrame& frame) {
        // The length is tested before the count byte is read. A packet with a zero count adds
        // nothing and leaves a partly collected frame as it was.
        if (length >= 2 && data[1] == 0) return false;
        if (length < 3) return false;
        // Another marker makes the packet ignored, not malformed: the bytes gathered so far stay
        // and the next packet can still complete the frame.
        if (data[0] != 0x00 && data[0] != 0x20) return false;
        size_t count = data[1];
        // The count may not claim more than arrived. Of a 10-byte packet at most 8 bytes are
        // content: a count of 9 drops the whole packet, while a count of 5 takes five bytes and
        // ignores the last three.
        if (count > length - 2) return false;
        buffer_.insert(buffer_.end(), data + 2, data + 2 + count);
        try {
            frame = ValidateFrame(buffer_.data(), buffer_.size());
            // An incomplete frame keeps its bytes in the buffer, so the next packet is appended to
            // them and the whole is validated again from the start.
            if (!frame.complete) return false;
            buffer_.clear();
            return true;
        } catch (const std::exception&) {
            // ValidateFrame throws on a malformed frame. The bytes gathered so far are dropped
            // with it, so the next packet starts a new frame.
            buffer_.clear();
            return false;
        }
    }

private:
    std::vector<uint8_t> buffer_;
};

// For an Enqueue the two ids are those of the received frame and its payload checksum, which the
// acknowledgement must carry in its payload. For a Cancel they are the key of the request to
// cancel.
struct ExpectedCall {
    RecordedCall::Kind kind;
    uint16_t messageId;
    uint16_t subId;
};

bool NeedsAck(uint16_t id) {
    return id == kVersion || id == kOutputWaypoint || id == kOutputComment || id == kOutputFileHeader;
}

// The order of the pushes is the order demanded of the parser: acknowledge first, then cancel. A
// version frame with a 180-byte payload gives two calls, an Enqueue and a Cancel with sub id 0;
// with any other payload length it is still acknowledged but cancels nothing.
std::vector<ExpectedCall> CallsFor(const ValidatedFrame& frame) {
    std::vector<ExpectedCall> calls;
    if (NeedsAck(frame.messageId))
        calls.push_back({RecordedCall::Enqueue, frame.messageId, frame.payloadChecksum});
    if (frame.messageId == kVersion && frame.payload.size() == 180)
        calls.push_back({RecordedCall::Cancel, kVersion, 0});
    // The payload names the acknowledged request: message id in the first two bytes, sub id in the
    // next two. The size test has to come before the reads.
    if (frame.messageId == kTransferAck && frame.payload.size() == 4)
        calls.push_back({RecordedCall::Cancel, ReadU16(&frame.payload[0]), ReadU16(&frame.payload[2])});
    return calls;
}

// The acknowledgement frame carried by a queued request, reassembled from its packets.
void CheckAcknowledgement(const WriteRequest& request, const ExpectedCall& expected) {
    QX_FUZZ_CHECK(request.messageId == kTransferAck,
                  "The parser queued a request other than a Transfer Ack while taking reports.");
    QX_FUZZ_CHECK(request.packetSize == kPacketSize && !request.packets.empty(),
                  "A queued acknowledgement did not carry packets of the attached size.");
    std::vector<uint8_t> frame;
    for (const boost::shared_array<char>& packet : request.packets) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(packet.get());
        // Checked before the copy below, since a count above 62 would read past the end of a
        // 64-byte packet.
        QX_FUZZ_CHECK(bytes[0] == 0 && bytes[1] <= kPacketSize - 2,
                      "A packet of a queued acknowledgement has a wrong marker or count.");
        frame.insert(frame.end(), bytes + 2, bytes + 2 + bytes[1]);
    }
    ValidatedFrame ack = ValidateFrame(frame.data(), frame.size());
    // A 4-byte payload in a 16-byte frame leaves 12 bytes of framing. The exact size also rules
    // out padding or a second frame behind the first.
    QX_FUZZ_CHECK(ack.complete && ack.messageId == kTransferAck && ack.payload.size() == 4 &&
                      frame.size() == 16,
                  "A queued acknowledgement is not one well-formed Transfer Ack frame.");
    QX_FUZZ_CHECK(ReadU16(&ack.payload[0]) == expected.messageId &&
                      ReadU16(&ack.payload[2]) == expected.subId,
                  "An acknowledgement names another frame than the one received.");
    // Two checksums are in play: the received frame's is inside the payload, checked above, while
    // the request's sub id is the checksum of the acknowledgement's own payload.
    QX_FUZZ_CHECK(request.subId == ack.payloadChecksum,
                  "A queued acknowledgement is not keyed by its own payload checksum.");
}

void CheckDeliveredWaypoint(const Waypoint& waypoint, int32_t commentLimit) {
    // Written as bounds that must hold, so a NaN coordinate fails too: each comparison with NaN is
    // false.
    QX_FUZZ_CHECK(waypoint.GetLatitude() >= -90.0 && waypoint.GetLatitude() <= 90.0 &&
                      waypoint.GetLongitude() >= -180.0 && waypoint.GetLongitude() <= 180.0,
                  "A received waypoint was delivered with coordinates out of range.");
    QX_FUZZ_CHECK(waypoint.GetLabel().length() <= kLabelLimit,
                  "A received waypoint was delivered with a label beyond the receiver's limit.");
    // Lengths are UTF-16 code units, as ICU counts them. The limit is the one this run gave to the
    // waypoint, 30 or 100.
    QX_FUZZ_CHECK(waypoint.GetComment().length() <= commentLimit,
                  "A received waypoint was delivered with a comment beyond the receiver's limit.");
}

}  // namespace

// Each operation goes through the same steps: note the state, feed the parser (and for a packet
// the model first), then compare the growth of the records with what the model's frame calls for.
// An operation that completes no frame must leave the writer's calls and the observer's records
// unchanged.
QX_FUZZ_TARGET(parser_stream) {
    if (size == 0) return;
    const uint8_t settings = data[0];
    // A set bit takes something away, so a settings byte of 0 runs with everything present. For
    // example 0x05 means no listener, waypoints that would be created, and a comment limit of 30.
    const bool withListener = (settings & 1) == 0;
    const bool createWaypoints = (settings & 2) == 0;
    const int32_t commentLimit = (settings & 4) ? 30 : 100;

    // Declared outside the inner block, as are the listener, observer and writer, because the
    // parser is given pointers to them and must be destroyed first.
    Events events;
    RecordingListener listener(events, createWaypoints, commentLimit);
    RecordingObserver observer(events);
    NoWriter noWriter;
    // The recorded calls are shared beyond this run, so they are emptied before the parser exists
    // and again after it is gone.
    ClearRecordedCalls();
    {
        // Without a listener the parser is expected to stay silent: the checks below then allow no
        // queued calls, events, waypoints or failure reports.
        StrataParser parser(withListener ? &listener : nullptr);
        parser.AddTransferObserver(&observer);
        parser.AttachWriter(boost::make_shared<QueuedWriter>(&noWriter), kPacketSize);

        ReassemblyModel model;
        uint32_t consecutiveFailures = 0;
        // Empty until the first whole version frame, and events delivered before that must carry
        // an empty serial number too.
        icu::UnicodeString serial;
        bool commentContinuation = false;
        bool continuationMarker = false;
        size_t at = 1;
        while (at < size) {
            // The upper five bits are ignored, so 0x0D is a failed read just like 0x05.
            const uint8_t op = data[at++] & 7;
            const size_t callsBefore = RecordedCalls().size();
            const int failuresBefore = events.communicationFailures;
            const size_t eventsBefore = events.transferEvents.size();
            const size_t waypointsBefore = events.waypoints.size();
            const int versionsBefore = events.versions;
            const int fileHeadersBefore = events.fileHeaders;
            WriteRequest request;

            bool frameCompleted = false;
            ValidatedFrame frame{false, 0, {}, 0};
            if (op <= 4) {
                // A packet operation at the very end of the input has no length byte, which ends
                // the run.
                if (at >= size) break;
                // Gives 0 to 65, which covers empty reports, reports too short for a head and one
                // byte more than the packet size: 131 gives 65.
                size_t length = data[at++] % 66;
                if (length > size - at) length = size - at;
                // A copy, so a read past the report is caught.
                std::vector<uint8_t> packet(data + at, data + at + length);
                at += length;
                frameCompleted = model.Take(packet.data(), packet.size(), frame);
                // An empty report is passed as a null pointer with length 0, so the parser must
                // look at the length before the data.
                parser.ReadAsyncCompleted(0, packet.empty() ? nullptr : packet.data(),
                                          static_cast<int32_t>(packet.size()));
                // Any completed read clears the count, even if its bytes were ignored or
                // malformed.
                consecutiveFailures = 0;
            } else if (op == 5) {
                parser.ReadAsyncFailed(0, icu::UnicodeString(u"The read timed out."), 0);
                ++consecutiveFailures;
            } else if (op == 6) {
                parser.WriteAsyncFailed(request, icu::UnicodeString(u"The write failed."), 5);
                ++consecutiveFailures;
            } else {
                // A completed write clears the count as a completed read does.
                parser.WriteAsyncCompleted(request);
                consecutiveFailures = 0;
            }

            // Transport failures.
            // Reported by the tenth failure itself, once until a completion clears the count.
            const bool failedNow = op == 5 || op == 6;
            // Failed reads and writes share one count, so five of each also reach ten. The
            // eleventh gives 11 and must stay silent; after a completion, ten more failures bring
            // a second report.
            const int expectedFailures = (withListener && failedNow && consecutiveFailures == 10) ? 1 : 0;
            QX_FUZZ_CHECK(events.communicationFailures - failuresBefore == expectedFailures,
                          "The communication failure was not reported exactly on the tenth "
                          "transport failure since the last completed read or write.");

            // What went to the writer.
            std::vector<ExpectedCall> expected;
            if (frameCompleted && withListener) expected = CallsFor(frame);
            const std::vector<RecordedCall>& calls = RecordedCalls();
            // Has to come before the loop, which indexes the recorded calls by the expected
            // number.
            QX_FUZZ_CHECK(calls.size() - callsBefore == expected.size(),
                          "The parser did not queue the acknowledgements and cancellations the "
                          "received frames call for.");
            for (size_t i = 0; i < expected.size(); ++i) {
                const RecordedCall& call = calls[callsBefore + i];
                QX_FUZZ_CHECK(call.kind == expected[i].kind,
                              "The parser acknowledged and cancelled in another order.");
                if (call.kind == RecordedCall::Enqueue)
                    CheckAcknowledgement(call.request, expected[i]);
                else
                    QX_FUZZ_CHECK(call.messageId == expected[i].messageId &&
                                      call.subId == expected[i].subId,
                                  "The parser cancelled another request than the frame names.");
            }

            // What the listener and the observers were told.
            const bool isVersion = frameCompleted && withListener && frame.messageId == kVersion &&
                                   frame.payload.size() == 180;
            QX_FUZZ_CHECK(events.versions - versionsBefore == (isVersion ? 1 : 0),
                          "The receiver's identification was reported for another frame than a "
                          "whole Output Version.");
            // Updated before the checks below, so they compare with the newest identification. The
            // 16 bytes from offset 148 end at 164, inside the 180 that isVersion guarantees.
            if (isVersion)
                serial = UnicodeStrUtils::DecodeInvariant(
                    reinterpret_cast<const char*>(&frame.payload[148]), 16);

            const size_t newEvents = events.transferEvents.size() - eventsBefore;
            const bool isError = frameCompleted && withListener &&
                                 frame.messageId == kTransferError && frame.payload.size() == 129;
            const bool isComplete = frameCompleted && withListener &&
                                    frame.messageId == kTransferComplete &&
                                    frame.payload.size() == 1;
            QX_FUZZ_CHECK(newEvents == ((isError || isComplete) ? 1u : 0u),
                          "A transfer event was raised for another frame than a whole Transfer "
                          "Error or Transfer Complete.");
            for (size_t i = eventsBefore; i < events.transferEvents.size(); ++i) {
                const DeviceTransferEvent& event = events.transferEvents[i];
                QX_FUZZ_CHECK(event.GetSerialNumber() == serial,
                              "A transfer event carries another serial number than the last "
                              "identification.");
                // The two cases exclude each other by payload size, 129 against 1, and the check
                // above allowed an event for these alone, so the else branch is a Transfer
                // Complete.
                if (isError)
                    QX_FUZZ_CHECK(event.GetKind() == DeviceTransferEvent::TransferError &&
                                      event.GetErrorCode() >= 0 && event.GetErrorCode() <= 6 &&
                                      event.GetErrorInfo().length() <= 128,
                                  "A Transfer Error event is out of its ranges.");
                else
                    QX_FUZZ_CHECK(event.GetKind() == DeviceTransferEvent::TransferComplete &&
                                      event.GetCompletionStatus() >= 0 &&
                                      event.GetCompletionStatus() <= 3,
                                  "A Transfer Complete event is out of its ranges.");
            }

            const size_t newWaypoints = events.waypoints.size() - waypointsBefore;
            const bool mayDeliver = frameCompleted && withListener &&
                                    ((frame.messageId == kOutputWaypoint && frame.payload.size() >= 31) ||
                                     isComplete);
            // An upper bound, not an exact count: the model follows frames, not which waypoints
            // the parser holds back or drops. A Transfer Complete may deliver as well, hence
            // isComplete above.
            QX_FUZZ_CHECK(newWaypoints <= (mayDeliver ? 2u : 0u),
                          "Waypoints were delivered by a frame that cannot deliver them.");
            for (size_t i = waypointsBefore; i < events.waypoints.size(); ++i) {
                QX_FUZZ_CHECK(events.waypoints[i] != nullptr, "A null waypoint was delivered.");
                QX_FUZZ_CHECK(events.waypointSerials[i] == serial,
                              "A waypoint was delivered with another serial number than the last "
                              "identification.");
                CheckDeliveredWaypoint(*events.waypoints[i], commentLimit);
            }

            const bool isFileHeader = frameCompleted && withListener &&
                                      frame.messageId == kOutputFileHeader &&
                                      frame.payload.size() >= 14;
            // Again an upper bound: a long enough file header frame may go unreported, but no
            // other operation may raise the count.
            QX_FUZZ_CHECK(events.fileHeaders - fileHeadersBefore <= (isFileHeader ? 1 : 0),
                          "A file header was reported for another frame than an Output File "
                          "Header.");

            // The two features are learnt once and never forgotten.
            QX_FUZZ_CHECK(!commentContinuation || parser.HasCommentContinuation(),
                          "A receiver feature that was learnt was forgotten again.");
            QX_FUZZ_CHECK(!continuationMarker || parser.HasContinuationMarker(),
                          "A receiver feature that was learnt was forgotten again.");
            // Stored after the checks, so the next operation compares with this one and a feature
            // going from true to false is caught at the operation that lost it.
            commentContinuation = parser.HasCommentContinuation();
            continuationMarker = parser.HasContinuationMarker();
        }
        // Taken out while both parser and observer are still alive.
        parser.RemoveTransferObserver(&observer);
    }
    ClearRecordedCalls();
}
