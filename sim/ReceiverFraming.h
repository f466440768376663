// How a simulated QX receiver's reports carry Strata frames, apart from what the receiver does
// with them: the byte order and text fields, the field offsets of the messages it takes and
// sends, the reassembly and checking of the host's frames (every fault it finds named as a
// violation), and the encoding of its own frames into input reports.
//
// Threads: none of its own. A FrameReader is used under its owner's lock and calls its
// handlers on the caller's thread, synchronously.
#ifndef QX_SIM_RECEIVER_FRAMING_H
#define QX_SIM_RECEIVER_FRAMING_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

struct Violation {
    enum Kind {
        ReportLength,
        ReportId,
        PacketMarker,
        PacketCount,
        Preamble,
        HeaderChecksum,
        SizeField,
        PayloadChecksum,
        Trailer,
        UnknownMessage,
        PayloadLength,
        FieldValue,
        CommentChunk,
        UnexpectedAck,
        MissingAck,
    };
    Kind kind;
    uint16_t messageId;  // 0 when no frame was identified
    std::string text;    // a complete sentence
};

const char* ViolationKindName(Violation::Kind kind);

namespace framing {

using Bytes = std::vector<uint8_t>;

uint16_t GetU16(const uint8_t* at);
uint32_t GetU32(const uint8_t* at);
void PutU16(Bytes& out, uint16_t value);
void PutU32(Bytes& out, uint32_t value);
// A fixed-width text field: cut to the width, zero-padded.
void PutText(Bytes& out, const std::string& text, size_t width);
// A length byte (bytes + 1), the bytes and their terminator.
void PutCountedText(Bytes& out, const std::string& text);
// Text up to the first zero byte, at most `length` bytes.
std::string TextField(const uint8_t* at, size_t length);

// Where the fields of the messages lie in their payloads.
namespace waypoint {  // Input Waypoint and Output Waypoint
constexpr size_t kTotal = 0, kPosition = 4;
constexpr size_t kYear = 8, kMonth = 9, kDay = 10, kHour = 11, kMinute = 12, kSecond = 13;
constexpr size_t kLatitude = 14, kLongitude = 18, kElevation = 22, kColour = 26, kSymbol = 27;
constexpr size_t kLabelLength = 28, kLabel = 29;  // then the comment length (u16), the comment
}  // namespace waypoint
namespace comment {  // Input Comment and Output Comment
constexpr size_t kChunk = 0, kChunkCount = 2, kLabelLength = 4, kLabel = 5;  // then text length, text
}  // namespace comment
namespace named_command {  // Named Waypoint Command
constexpr size_t kSize = 67, kZero = 0, kHasName = 1, kFiller = 2, kName = 3, kNameWidth = 64;
}  // namespace named_command
namespace waypoint_request {  // Waypoint Request: all (15 bytes), or by name
constexpr size_t kAllSize = 15, kSelector = 0, kContinuation = 1, kFiller = 2, kFillerEnd = 14;
constexpr size_t kNameLength = 14, kName = 15;
constexpr uint8_t kContinuationAsked = 0xFF;
}  // namespace waypoint_request
namespace file_request {  // File Request
constexpr size_t kKind = 0, kPathLength = 1, kPath = 2;
constexpr uint8_t kFileKind = 2;
}  // namespace file_request
namespace transfer_ack {  // Transfer Ack
constexpr size_t kSize = 4, kMessageId = 0, kChecksum = 2;
}  // namespace transfer_ack
namespace transfer_error {  // Transfer Error: a code and a text
constexpr size_t kSize = 129;
}  // namespace transfer_error
namespace version {  // Output Version: zero-padded texts
constexpr size_t kLead = 4, kTextWidth = 32, kFourthWidth = 48, kSerialWidth = 16, kTail = 16;
}  // namespace version

// The whole frame around a payload; `checksum` gets the payload's true checksum, and with
// corruptChecksum set a wrong one goes into the frame.
Bytes EncodeFrame(uint16_t id, const Bytes& payload, bool corruptChecksum, uint16_t& checksum);

// Cuts a frame into input reports of reportLength bytes (report id 0, marker, count, frame
// bytes), at most maxFrameBytes frame bytes each (0: as many as fit).
void ForEachInputReport(const Bytes& frame, size_t reportLength, uint8_t marker, size_t maxFrameBytes,
                        const std::function<void(const uint8_t* report, size_t length)>& send);

// Reassembles the host's output reports into frames and checks each one. A fault is reported
// once and the frame being received is dropped; the rest of it is skipped until a packet
// starts a frame again (each of the host's frames starts a packet of its own).
class FrameReader {
public:
    using FrameHandler = std::function<void(uint16_t id, const Bytes& payload, uint16_t checksum)>;
    using ViolationHandler = std::function<void(Violation::Kind kind, uint16_t id, const std::string& text)>;

    FrameReader(size_t reportLength, FrameHandler onFrame, ViolationHandler onViolation);

    void TakeReport(const uint8_t* report, size_t length);
    void Reset();  // forgets a partial frame

private:
    void TakePacket(const uint8_t* packet, size_t length);
    void ParseBuffer();
    void Fault(Violation::Kind kind, uint16_t id, const std::string& text);

    const size_t reportLength_;
    FrameHandler onFrame_;
    ViolationHandler onViolation_;
    Bytes receive_;
    bool resync_ = false;  // skipping packets until one starts a frame
};

}  // namespace framing
}  // namespace sim

#endif
