/*
 * Turns the packet stream of one receiver into listener calls and observer notifications, and
 * turns client calls into frames queued on a writer. A read packet is unwrapped, its bytes are
 * collected until a frame validates, and the dispatcher then picks a handler, first acknowledging
 * the message types that need it. A received waypoint may stay pending while comment messages add
 * to it; the next waypoint or a transfer completion delivers it. Requests pass through one
 * queueing step, which consults the verdict ledger shared with the notification path and may hold
 * a group back. Writer state sits under one lock and the failure count under another, and listener
 * and observer calls are made with neither held.
 */
#include "StrataParser.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/thread/exceptions.hpp>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include "ByteString.h"
#include "FirmwareVersion.h"
#include "Frame.h"
#include "MessageIds.h"
#include "Requests.h"
#include "dmGantry/ContractErrors.h"

namespace dmGantry {

using namespace strata;

namespace {

// A null result tells DispatchMessage that the identifier is not in this table, and it then throws
// its general text. The table is consulted after the dispatcher's own switch, so an entry for a
// message that gains a handler there is no longer reached.
const char* NotSupportedText(uint16_t id) {
    switch (id) {
    case 0xB001: return "The Output Device Capabilities message is not yet supported by the Strata parser.";
    case 0xB002: return "The Output Base File message is not yet supported by the Strata parser.";
    case 0xB003: return "The Output Dirty message is not yet supported by the Strata parser.";
    case 0xB010: return "The Output Total Number of Waypoints message is not yet supported by the Strata parser.";
    case 0xB030: return "The Output Total Number of Tracks message is not yet supported by the Strata parser.";
    case 0xB032: return "The Output Track Header (Name) message is not yet supported by the Strata parser.";
    case 0xB033: return "The Output Track Point message is not yet supported by the Strata parser.";
    case 0xB050: return "The Output Total Number of Routes message is not yet supported by the Strata parser.";
    case 0xB052: return "The Output Route Header (Name) message is not yet supported by the Strata parser.";
    case 0xB053: return "The Output Route Point message is not yet supported by the Strata parser.";
    case 0xB054: return "The Output Route Shape message is not yet supported by the Strata parser.";
    case 0xC002: return "The Output Supported Map Versions message is not yet supported by the Strata parser.";
    case 0xC020: return "The Output Total Number of Map Packages message is not yet supported by the Strata parser.";
    case 0xC022: return "The Output Map Package Header message is not yet supported by the Strata parser.";
    case 0xC023: return "The Output Map Data Header message is not yet supported by the Strata parser.";
    case 0xC024: return "The Output Map Data message is not yet supported by the Strata parser.";
    case 0xD023: return "The Output File Data message is not yet supported by the Strata parser.";
    default: return nullptr;
    }
}

void Trace(const char* line) { std::fputs(line, stderr); }

// The pointer leads into the payload's own storage, so it must not outlive the vector. The offset
// is not checked here; callers establish it first.
const char* Chars(const std::vector<uint8_t>& payload, size_t offset) {
    return reinterpret_cast<const char*>(payload.data() + offset);
}

// A text field that starts at offset and ends at its first zero byte or the payload's end.
icu::UnicodeString Latin1Field(const std::vector<uint8_t>& payload, size_t offset, size_t size) {
    // An offset at or past the end gives an empty string, and a size running past the payload is
    // cut to what is left. Callers rely on the cut when they pass payload.size() to mean "the
    // rest".
    if (offset >= payload.size()) return icu::UnicodeString();
    size_t available = payload.size() - offset;
    return UnicodeStrUtils::DecodeLatin1(Chars(payload, offset), size < available ? size : available);
}

// Identification field copied into a buffer one byte longer, so it is terminated even when the
// receiver filled it to the last byte.
std::string IdentificationField(const std::vector<uint8_t>& payload, size_t offset, size_t size) {
    // The copy fills the first size bytes and the extra one stays zero. The string's length
    // therefore counts the padding too, which is why c_str() is what gets handed on. The copy has
    // no bounds check: ProcessVersionMessage has already required 180 bytes, and its last field
    // ends at 148 + 16 = 164.
    std::string field(size + 1, '\0');
    std::memcpy(&field[0], payload.data() + offset, size);
    return field;
}

double ToDegrees(int32_t receiverAngle) {
    return receiverAngle / 100000000.0 * 180.0 / 3.141592653589793;
}

// For a field whose place depends on a length byte in the payload: end is one past its last byte,
// so end equal to the payload size still passes. The throw reaches TakeReadPacket, which reports
// the frame as corrupted.
void RequireFieldInside(const std::vector<uint8_t>& payload, size_t end, const char* message) {
    if (end > payload.size()) throw std::runtime_error(message);
}

}  // namespace

StrataParser::StrataParser(ProtocolListener* listener)
    : listener_(listener), receiveUsed_(0), receiveCapacity_(0), pendingPosition_(0),
      pendingTotal_(0), failureCount_(0), packetSize_(0), holdingBack_(false),
      commentContinuation_(false), continuationMarker_(false) {}

// Detaching here, before any member is destroyed, matters when this is the last reference to the
// writer: its worker may still report to this object, which needs the failure lock and count.
StrataParser::~StrataParser() { DetachWriter(); }

void StrataParser::AttachWriter(const boost::shared_ptr<QueuedWriter>& writer, uint32_t packetSize) {
    // Both checks come before the lock and the assignments, so a refused call leaves an earlier
    // writer and its packet size in place.
    if (!writer)
        throw dbc::precondition_error("A Strata parser cannot be given a NULL queued writer.");
    // With the two header bytes, 3 is the smallest size accepted; it carries one frame byte per
    // packet.
    if (packetSize <= kPacketHeaderSize)
        throw dbc::precondition_error(
            "The write packet size must leave room for at least one byte after the packet header.");
    boost::unique_lock<boost::mutex> guard(writerLock_);
    writer_ = writer;
    packetSize_ = packetSize;
}

void StrataParser::DetachWriter() {
    boost::shared_ptr<QueuedWriter> released;
    {
        // HandToWriter runs under this same lock, so once it is acquired here no request is half
        // way through being handed over, and later ones find no writer.
        boost::unique_lock<boost::mutex> guard(writerLock_);
        released.swap(writer_);
        packetSize_ = 0;
    }
    // Released outside the lock: if this was the last reference the writer's worker is joined
    // here, and it may be calling WriteAsync* on this parser meanwhile.
}

// ----- failure counting -----

void StrataParser::CountFailure() {
    // The decision is made under the lock but acted on after it is released, so the listener may
    // cause another failure or completion to be counted without deadlocking on failureLock_.
    bool limitReached = false;
    {
        boost::unique_lock<boost::mutex> guard(failureLock_);
        // Counted only up to the limit, so that it is reached exactly once until cleared.
        if (failureCount_ < kFailureLimit) limitReached = ++failureCount_ == kFailureLimit;
    }
    if (limitReached && listener_) listener_->OnCommunicationFailure();
}

void StrataParser::ClearFailures() {
    boost::unique_lock<boost::mutex> guard(failureLock_);
    failureCount_ = 0;
}

void StrataParser::ReadAsyncFailed(int32_t, const icu::UnicodeString&, int32_t) {
    // A timed-out read also drives ReleaseHeldBack, so requests held back behind a doubt are let
    // go even when the receiver sends nothing.
    CountFailure();
    ReleaseHeldBack();
}
void StrataParser::WriteAsyncFailed(const WriteRequest&, const icu::UnicodeString&, int32_t) {
    CountFailure();
}
void StrataParser::WriteAsyncCompleted(const WriteRequest&) { ClearFailures(); }

// ----- reassembly -----

void StrataParser::ReadAsyncCompleted(int32_t, const uint8_t* data, int32_t length) {
    // The packet is handled first because it may carry the very verdict that settles the doubt;
    // the held-back requests can then leave within the same read.
    TakeReadPacket(data, length);
    ReleaseHeldBack();
}

void StrataParser::TakeReadPacket(const uint8_t* data, int32_t length) {
    // Any completed read proves that the link works, so the count is cleared before the content is
    // looked at, even for a packet that is dropped below.
    ClearFailures();
    // Tested before the runt check, so a two-byte packet with a zero count passes silently, while
    // a lone byte falls through and is reported as a runt.
    if (length >= 2 && data[1] == 0) return;  // an empty packet keeps the link alive
    if (length < 3) {
        Trace("StrataParser::ReadAsyncCompleted() received a runt buffer.\n");
        return;
    }
    if (data[0] != 0x00 && data[0] != 0x20) {
        std::fprintf(stderr,
                     "StrataParser::ReadAsyncCompleted() received an invalid start of message marker %0x.\n",
                     data[0]);
        return;
    }
    // The second byte gives how many frame bytes follow the two packet header bytes; the rest of
    // the packet is padding. A count larger than what arrived would read past data, so such a
    // packet is dropped whole and any partly collected frame stays as it was.
    size_t count = data[1];
    if (count > static_cast<size_t>(length - 2)) {
        std::fprintf(stderr,
                     "StrataParser::ReadAsyncCompleted() received an invalid message size (msgsiz=%d, bfrsiz=%lu).\n",
                     static_cast<int>(count), static_cast<unsigned long>(length - 2));
        return;
    }
    AppendToReceiveBuffer(data + 2, count);
    try {
        // The whole collected run is validated again after each packet. An incomplete frame
        // returns with receiveUsed_ untouched, so the next packet continues it; a complete or
        // failing one empties the buffer so the next packet starts a new frame.
        ValidatedFrame frame = ValidateFrame(receiveBuffer_.get(), receiveUsed_);
        if (!frame.complete) return;
        DispatchMessage(frame.messageId, frame.payload, frame.payloadChecksum);
        receiveUsed_ = 0;
    } catch (const boost::thread_interrupted&) {
        // Boost's interruption exception does not derive from std::exception, so without this
        // clause the catch-all below would swallow it and the thread would not stop. It is passed
        // on after the buffer has been emptied.
        receiveUsed_ = 0;
        throw;
    } catch (const std::exception& error) {
        // The report dumps the first receiveUsed_ bytes, so it has to come before the reset.
        // Errors thrown by handlers arrive here too, not just framing errors.
        ReportCorruptedMessage(error.what());
        receiveUsed_ = 0;
    } catch (...) {
        ReportCorruptedMessage("An exception of unknown type was raised while handling the message.");
        receiveUsed_ = 0;
    }
}

void StrataParser::AppendToReceiveBuffer(const uint8_t* bytes, size_t count) {
    // Grows by the size of the incoming piece, which is enough because receiveUsed_ does not
    // exceed receiveCapacity_. With 62-byte pieces the capacity goes 62, 124, 186. Emptying the
    // buffer resets just the used count, so later frames reuse the storage.
    if (receiveUsed_ + count >= receiveCapacity_) {
        size_t capacity = receiveCapacity_ + count;
        boost::shared_array<uint8_t> grown(new uint8_t[capacity]);
        if (receiveUsed_) std::memcpy(grown.get(), receiveBuffer_.get(), receiveUsed_);
        receiveBuffer_ = grown;
        receiveCapacity_ = capacity;
    }
    std::memcpy(receiveBuffer_.get() + receiveUsed_, bytes, count);
    receiveUsed_ += count;
}

void StrataParser::ReportCorruptedMessage(const char* error) const {
    // One write, so the dump is not interleaved with other diagnostics.
    std::string text;
    char piece[16];
    // The # flag adds 0x to non-zero bytes only, so zero appears as [00] and five as [0x5]. The
    // longest piece, "[0xff] ", takes 7 characters and a terminator, well within the 16 bytes.
    for (size_t i = 0; i < receiveUsed_; ++i) {
        std::snprintf(piece, sizeof piece, "[%#02x] ", receiveBuffer_[i]);
        text += piece;
    }
    std::fprintf(stderr,
                 "StrataParser::ReadAsyncComplete() received a corrupted message (size=%lu):\nError: %s\n%s\n",
                 static_cast<unsigned long>(receiveUsed_), error, text.c_str());
}

// ----- dispatch -----

void StrataParser::DispatchMessage(uint16_t messageId, const std::vector<uint8_t>& payload,
                                   uint16_t payloadChecksum) {
    // Returning before the switch means that without a listener nothing is acknowledged either,
    // and the handlers can use listener_ without testing it.
    if (!listener_) return;
    switch (messageId) {
    case kVersion:
        // The acknowledgement is queued before the handler runs, so a message whose payload the
        // handler then refuses has still been acknowledged. The checksum sent back is that of the
        // received payload.
        SendTransferAck(messageId, payloadChecksum);
        ProcessVersionMessage(payload);
        return;
    case kNavigation:
        Trace("StrataParser::ProcessNavigationMessage()\n");
        return;
    case kSatelliteInfo:
        Trace("StrataParser::ProcessSatelliteInfoMessage()\n");
        return;
    case kTransferAck:
        ProcessTransferAckMessage(payload);
        return;
    case kTransferError:
        ProcessTransferErrorMessage(payload);
        return;
    case kTransferComplete:
        ProcessTransferCompleteMessage(payload);
        return;
    case kOutputWaypoint:
        SendTransferAck(messageId, payloadChecksum);
        ProcessWaypointMessage(payload);
        return;
    case kOutputComment:
        SendTransferAck(messageId, payloadChecksum);
        ProcessCommentMessage(payload);
        return;
    case kOutputFileHeader:
        SendTransferAck(messageId, payloadChecksum);
        ProcessFileHeaderMessage(payload);
        return;
    default:
        break;
    }
    // Reached by identifiers without a handler. The throw makes TakeReadPacket log the text with a
    // dump of the frame, and no acknowledgement is sent.
    if (const char* notSupported = NotSupportedText(messageId)) throw std::runtime_error(notSupported);
    throw std::runtime_error(
        "An unknown reponse message identifier was received by the dispatching method.");
}

void StrataParser::ProcessVersionMessage(const std::vector<uint8_t>& payload) {
    Trace("StrataParser::ProcessVersionMessage()\n");
    if (payload.size() != 180)
        throw dbc::precondition_error("The Output Version Message must have a 180 byte payload.");
    {
        boost::unique_lock<boost::mutex> guard(writerLock_);
        // The reply itself ends the repeated sending of the request. A version request has an
        // empty payload and is queued with sub-identifier 0, hence the 0 here.
        if (writer_) writer_->Cancel(kVersion, 0);
    }
    std::string manufacturer = IdentificationField(payload, 4, 32);
    std::string modelName = IdentificationField(payload, 36, 32);
    std::string firmware = IdentificationField(payload, 68, 32);
    std::string fourth = IdentificationField(payload, 100, 48);
    std::string serial = IdentificationField(payload, 148, 16);

    FirmwareVersion version = ParseFirmwareVersion(firmware.c_str());
    // Both comment features exist only in 2.5 firmware. Build 126694 gets neither, 126695 gets
    // continuation, and 127424 gets the marker as well; build 0 counts as new enough for both. The
    // flags are set but not cleared, so a later reply with other firmware leaves them on.
    if (version.major == 2 && version.minor == 5) {
        if (version.build == 0 || version.build > 126694) commentContinuation_ = true;
        if (version.build == 0 || version.build > 127423) continuationMarker_ = true;
    }
    // Kept for the transfer events, waypoints and file headers that follow; until a version
    // message has been handled they carry an empty serial number.
    serialNumber_ = UnicodeStrUtils::DecodeInvariant(serial.c_str(), serial.size());
    listener_->OnVersion(manufacturer.c_str(), modelName.c_str(), firmware.c_str(), fourth.c_str(),
                         serial.c_str());
}

void StrataParser::ProcessTransferAckMessage(const std::vector<uint8_t>& payload) {
    Trace("StrataParser::ProcessTransferAckMessage()\n");
    if (payload.size() != 4)
        throw dbc::precondition_error("The Transfer Ack Message must have a 4 byte payload.");
    const uint16_t id = ReadU16(&payload[0]);
    const uint16_t checksum = ReadU16(&payload[2]);
    {
        boost::unique_lock<boost::mutex> guard(writerLock_);
        // The pair has to match the messageId and subId that HandToWriter gave the request. The
        // checksum tells apart several queued requests of one message type.
        if (writer_) writer_->Cancel(id, checksum);
    }
}

void StrataParser::ProcessTransferErrorMessage(const std::vector<uint8_t>& payload) {
    Trace("StrataParser::ProcessTransferErrorMessage()\n");
    if (payload.size() != 129)
        throw dbc::precondition_error("The Transfer Error Message must have a 129 byte payload.");
    std::unique_ptr<DeviceTransferEvent> event;
    try {
        // Codes 1 to 6 pass through and anything else becomes 0, so code 9 is reported as 0. The
        // text is the remaining 128 bytes and need not be terminated when it fills them.
        int32_t code = (payload[0] >= 1 && payload[0] <= 6) ? payload[0] : 0;
        icu::UnicodeString text = UnicodeStrUtils::DecodeLatin1(Chars(payload, 1), 128);
        event.reset(new DeviceTransferEvent(serialNumber_, DeviceTransferEvent::TransferError, code,
                                            text, 0));
    } catch (const std::exception&) {
        return;
    }
    // Stands outside the try block, so an exception that leaves the notification is not swallowed
    // with those from building the event.
    NotifyTransferEvent(*event);
}

void StrataParser::ProcessTransferCompleteMessage(const std::vector<uint8_t>& payload) {
    Trace("StrataParser::ProcessTransferCompleteMessage()\n");
    if (payload.size() != 1)
        throw dbc::precondition_error("The Transfer Complete Message must have a one byte payload.");
    // Goes first so that observers receive the last waypoint, with the comments collected for it,
    // before the event that says the transfer is over.
    DeliverPendingWaypoint();
    std::unique_ptr<DeviceTransferEvent> event;
    try {
        int32_t status = (payload[0] >= 1 && payload[0] <= 3) ? payload[0] : 0;
        event.reset(new DeviceTransferEvent(serialNumber_, DeviceTransferEvent::TransferComplete, 0,
                                            icu::UnicodeString(), status));
    } catch (const std::exception&) {
        return;
    }
    NotifyTransferEvent(*event);
}

void StrataParser::ProcessWaypointMessage(const std::vector<uint8_t>& payload) {
    Trace("StrataParser::ProcessWaypointMessage()\n");
    if (payload.size() < 31)
        throw dbc::precondition_error("The Output Waypoint Message must have at least a 31 byte payload.");
    // A new waypoint means that no more comments will come for the one before. Delivering that one
    // before decoding starts keeps it from being lost if this message turns out to be refused.
    DeliverPendingWaypoint();
    boost::shared_ptr<Waypoint> waypoint = listener_->CreateReceivedWaypoint();
    if (!waypoint) return;

    // The waypoint becomes pending only once every field has been decoded: one that stopped
    // part way would otherwise be delivered later as if complete, nameless and at 0, 0.
    UErrorCode status = U_ZERO_ERROR;
    // The calendar takes ownership of the zone it is given, while getGMT() returns a zone that ICU
    // keeps, so a clone has to be passed.
    std::unique_ptr<icu::Calendar> time(
        new icu::GregorianCalendar(icu::TimeZone::getGMT()->clone(), status));
    if (U_SUCCESS(status)) {
        // A calendar is lenient by default and would turn month 13 into January of the next year,
        // so the range is checked here. Returning leaves nothing pending.
        int monthCode = payload[9];
        if (monthCode < 1 || monthCode > 12) {
            std::fprintf(stderr, "Strata::ProcessWaypoint(): Unknown month code [%d]\n", monthCode);
            std::fprintf(stderr, "Strata::ProcessWaypoint(): waypoint %u of %u dropped.\n",
                         static_cast<unsigned>(ReadU32(&payload[4])),
                         static_cast<unsigned>(ReadU32(&payload[0])));
            return;
        }
        // Start from a cleared calendar so no milliseconds of "now" survive into the moment.
        time->clear();
        // The year byte counts from 1900 and ICU months start at 0: bytes 124 and 3 become 2024
        // and index 2, March.
        time->set(payload[8] + 1900, monthCode - 1, payload[10], payload[11], payload[12],
                  payload[13]);
        waypoint->SetTime(*time);
    }
    // A refused value throws from here on; the frame is then reported as corrupted and the
    // waypoint, never made pending, goes with it.
    waypoint->SetLatitude(ToDegrees(static_cast<int32_t>(ReadU32(&payload[14]))));
    waypoint->SetLongitude(ToDegrees(static_cast<int32_t>(ReadU32(&payload[18]))));
    // Signed, as the Input Waypoint writes it: below sea level must come back below sea level.
    waypoint->SetElevation(static_cast<int32_t>(ReadU32(&payload[22])));
    // The elevation ends at byte 25; byte 26 is not read.
    waypoint->SetSymbol(payload[27]);

    // One byte, so at most 255, and the offsets built on it cannot overflow. For "HOME" with its
    // terminator it is 5, which puts the comment length at 34 and the comment text at 36.
    size_t labelSize = payload[28];
    waypoint->SetLabel(Latin1Field(payload, 29, labelSize));
    size_t commentLengthAt = 29 + labelSize;
    RequireFieldInside(payload, commentLengthAt + 2,
                       "The Output Waypoint Message is too short for the label length it gives.");
    // Just the sign of this length matters. A positive one means that the text follows in this
    // message, and it is read up to its terminator or the payload's end; zero or a negative one
    // such as -1 leaves the comment empty.
    int16_t commentLength = static_cast<int16_t>(ReadU16(&payload[commentLengthAt]));
    if (commentLength > 0) waypoint->SetComment(Latin1Field(payload, commentLengthAt + 2, payload.size()));

    pendingWaypoint_ = waypoint;
    // The payload holds the total first and the position second, the reverse of the order in which
    // observers get them.
    pendingTotal_ = ReadU32(&payload[0]);
    pendingPosition_ = ReadU32(&payload[4]);
    // With its comment inline the waypoint is finished and goes out now. Otherwise it waits for
    // comment messages until the next waypoint or the end of the transfer.
    if (commentLength > 0) DeliverPendingWaypoint();
}

void StrataParser::ProcessCommentMessage(const std::vector<uint8_t>& payload) {
    Trace("StrataParser::ProcessCommentMessage()\n");
    if (payload.size() < 9)
        throw dbc::precondition_error("The Output Comment Message must have at least a 9 byte payload.");
    size_t labelSize = payload[4];
    Latin1Field(payload, 5, labelSize);  // the label names the waypoint; the pending one is meant
    size_t textLengthAt = 5 + labelSize;
    RequireFieldInside(payload, textLengthAt + 2,
                       "The Output Comment Message is too short for the label length it gives.");
    if (!pendingWaypoint_) return;
    icu::UnicodeString text = Latin1Field(payload, textLengthAt + 2, payload.size());
    // Chunk 0 replaces the comment, so a transfer that starts over does not double the text; later
    // chunks are appended in order of arrival. The chunk total in bytes 2 and 3 is not consulted.
    if (ReadU16(&payload[0]) == 0)
        pendingWaypoint_->SetComment(text);
    else
        pendingWaypoint_->SetComment(icu::UnicodeString(pendingWaypoint_->GetComment()).append(text));
}

void StrataParser::ProcessFileHeaderMessage(const std::vector<uint8_t>& payload) {
    Trace("StrataParser::ProcessFileHeaderMessage()\n");
    if (payload.size() < 14)
        throw dbc::precondition_error(
            "The Output File Header Message must have at least a 14 byte payload.");
    uint16_t first = ReadU16(&payload[0]);
    uint16_t second = ReadU16(&payload[2]);
    size_t pathSize = payload[4];
    icu::UnicodeString path = Latin1Field(payload, 5, pathSize);
    // The size follows the path directly: a 12-byte path puts it at 17, and the payload must then
    // reach at least 21 bytes.
    size_t fileSizeAt = 5 + pathSize;
    RequireFieldInside(payload, fileSizeAt + 4,
                       "The Output File Header Message is too short for the path length it gives.");
    uint32_t fileSize = ReadU32(&payload[fileSizeAt]);
    const icu::UnicodeString& serial = serialNumber_;
    observers_.Notify([&](DeviceTransferObserver& observer) {
        observer.OnFileHeaderReceived(first, second, serial, path, fileSize);
    });
}

void StrataParser::DeliverPendingWaypoint() {
    if (!pendingWaypoint_) return;
    // Cleared before the call so an observer's re-entry or failure cannot deliver it twice.
    boost::shared_ptr<Waypoint> waypoint;
    waypoint.swap(pendingWaypoint_);
    uint32_t position = pendingPosition_;
    uint32_t total = pendingTotal_;
    const icu::UnicodeString& serial = serialNumber_;
    observers_.Notify([&](DeviceTransferObserver& observer) {
        observer.OnWaypointReceived(position, total, serial, waypoint);
    });
}

void StrataParser::NotifyTransferEvent(const DeviceTransferEvent& event) {
    // The verdict is attributed once, before the observers are visited, so that they are all
    // measured against the same answer. Each observer's registration mark then decides whether it
    // is told.
    const VerdictLedger::Audience audience = verdicts_.Attribute(VerdictLedger::Clock::now());
    if (audience.kind == VerdictLedger::Audience::Withheld)
        std::fprintf(stderr,
                     "StrataParser::NotifyTransferEvent() cannot tell which of %lu waiting requests "
                     "the verdict answers, as one was given up; no request's observer is told.\n",
                     static_cast<unsigned long>(audience.waiting));
    else if (audience.kind == VerdictLedger::Audience::Unrequested && audience.upTo == 0)
        std::fprintf(stderr,
                     "StrataParser::NotifyTransferEvent() received a verdict while no request "
                     "waits for one; no request's observer is told.\n");
    observers_.Notify([&](DeviceTransferObserver& observer) { observer.OnTransferEvent(event); },
                      [&](uint64_t mark) { return audience.Includes(mark); });
}

void StrataParser::RemoveTransferObserver(DeviceTransferObserver* observer) {
    // Outside the registry's lock: the ledger's lock is a leaf.
    const uint64_t mark = observers_.Remove(observer);
    if (mark != 0) verdicts_.GaveUp(mark, VerdictLedger::Clock::now());
}

// ----- requests -----

void StrataParser::Enqueue(const std::vector<Outgoing>& requests) {
    Group group;
    group.requests = requests;
    group.frames.reserve(requests.size());
    // Encoding comes before either lock and before the writer test, so a frame that cannot be
    // built throws with nothing queued, whether or not a writer is attached.
    for (const Outgoing& request : requests)
        group.frames.push_back(EncodeFrame(request.messageId, request.payload));

    // Before the writer lock: an observer may queue a request from inside a notification,
    // which holds the registry's lock.
    group.lastMark = observers_.LastMark();
    // One lock for the group keeps a waypoint's comment chunks right behind it.
    boost::unique_lock<boost::mutex> guard(writerLock_);
    if (!writer_) return;  // not opened yet: built and dropped
    // The first message speaks for the group, as comment chunks follow their waypoint. Other
    // requests, such as acknowledgements, go straight to the writer even while some are held back.
    const uint16_t id = requests.empty() ? 0 : requests.front().messageId;
    if (id == kInputWaypoint || id == kWaypointRequest) {
        if (verdicts_.InDoubt(VerdictLedger::Clock::now())) {
            // Its verdict could not be told from the late one of the request given up.
            heldBack_.push_back(group);
            holdingBack_ = true;
            return;
        }
        // Groups held earlier leave before this one, which keeps the verdict-bearing requests in
        // the order they were sent.
        HandOverHeldBack();
    }
    HandToWriter(group);
}

void StrataParser::HandToWriter(const Group& group) {
    for (size_t i = 0; i < group.requests.size(); ++i) {
        // Recorded before the writer can send it, so its verdict always finds it.
        const uint16_t id = group.requests[i].messageId;
        // The mark dates from the client's call, not from this moment, so observers registered
        // while the group was held back do not count as waiting for it.
        if (id == kInputWaypoint || id == kWaypointRequest)
            verdicts_.Queued(group.lastMark, VerdictLedger::Clock::now());
        WriteRequest write;
        // Split at hand-over, so a group that was held back gets the packet size in force now.
        write.packets = SplitIntoPackets(group.frames[i].bytes, packetSize_);
        write.packetSize = packetSize_;
        write.messageId = id;
        // The receiver's acknowledgement quotes this checksum, and ProcessTransferAckMessage
        // cancels by it.
        write.subId = group.frames[i].payloadChecksum;
        write.attempts = 0;
        write.maxAttempts = group.requests[i].maxAttempts;
        writer_->Enqueue(write, this);
    }
}

void StrataParser::HandOverHeldBack() {
    std::vector<Group> held;
    held.swap(heldBack_);
    holdingBack_ = false;
    for (const Group& group : held) HandToWriter(group);
}

void StrataParser::ReleaseHeldBack() {
    // Runs after every read, so the atomic flag spares the writer lock in the usual case. The
    // doubt itself is tested again under the lock.
    if (!holdingBack_) return;
    boost::unique_lock<boost::mutex> guard(writerLock_);
    if (!writer_ || verdicts_.InDoubt(VerdictLedger::Clock::now())) return;
    HandOverHeldBack();
}

void StrataParser::SendVersionRequest() {
    // The empty payload gives the sub-identifier 0 that ProcessVersionMessage cancels.
    Enqueue({Outgoing{kVersion, {}, kVersionRequestAttempts}});
}

void StrataParser::SendTransferAck(uint16_t messageId, uint16_t payloadChecksum) {
    Enqueue({Outgoing{kTransferAck, TransferAckPayload(messageId, payloadChecksum),
                      kTransferAckAttempts}});
}

void StrataParser::SendNamedWaypointCommand(const icu::UnicodeString& name) {
    Enqueue({Outgoing{kNamedWaypointCommand, NamedWaypointCommandPayload(name), kRequestAttempts}});
}

void StrataParser::SendWaypointRequest() {
    Enqueue({Outgoing{kWaypointRequest, AllWaypointsRequestPayload(HasCommentContinuation()),
                      kRequestAttempts}});
}

void StrataParser::SendWaypointRequest(const icu::UnicodeString& name) {
    Enqueue({Outgoing{kWaypointRequest, WaypointRequestPayload(name, HasCommentContinuation()),
                      kRequestAttempts}});
}

void StrataParser::SendWaypointList(const std::vector<boost::shared_ptr<Waypoint> >& waypoints) {
    uint32_t total = static_cast<uint32_t>(waypoints.size());
    uint32_t position = 0;
    for (const boost::shared_ptr<Waypoint>& waypoint : waypoints) {
        ++position;
        // Found while the list is being worked through: in a list of A, null and C, A has been
        // queued as 1 of 3 when this throws, and C is not built.
        if (!waypoint)
            throw dbc::precondition_error("A NULL waypoint cannot be sent to a device.");
        std::vector<Outgoing> group;
        group.push_back(Outgoing{kInputWaypoint,
                                 InputWaypointPayload(*waypoint, total, position, HasContinuationMarker()),
                                 kRequestAttempts});
        // The chunks join the waypoint's own group, so a request from another thread can be queued
        // between two waypoints but not between a waypoint and its comment.
        if (HasCommentContinuation())
            for (Payload& chunk : InputCommentPayloads(*waypoint))
                group.push_back(Outgoing{kInputComment, std::move(chunk), kRequestAttempts});
        Enqueue(group);
    }
}

void StrataParser::SendFileRequest(const icu::UnicodeString& path) {
    Enqueue({Outgoing{kFileRequest, FileRequestPayload(path), kRequestAttempts}});
}

}  // namespace dmGantry
