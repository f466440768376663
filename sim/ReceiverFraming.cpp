/*
 * Turns the host's output reports into checked frames, and frames to be sent into input reports.
 * On the way in, TakeReport passes a report to TakePacket, which appends its frame bytes to one
 * buffer; ParseBuffer cuts complete frames from that and hands them to the frame handler. A
 * mismatch goes through Fault, which tells the violation handler, empties the buffer and makes
 * TakePacket skip packets until one begins with the preamble. On the way out, EncodeFrame builds a
 * frame and ForEachInputReport splits it. Multi-byte values are little-endian in both directions.
 */
#include "ReceiverFraming.h"

#include <algorithm>
#include <cstring>

#include "Checksum.h"
#include "FormattedMessage.h"

namespace sim {

using dmGantry::FormatText;

const char* ViolationKindName(Violation::Kind kind) {
    switch (kind) {
    case Violation::ReportLength: return "report length";
    case Violation::ReportId: return "report id";
    case Violation::PacketMarker: return "packet marker";
    case Violation::PacketCount: return "packet count";
    case Violation::Preamble: return "preamble";
    case Violation::HeaderChecksum: return "header checksum";
    case Violation::SizeField: return "size field";
    case Violation::PayloadChecksum: return "payload checksum";
    case Violation::Trailer: return "trailer";
    case Violation::UnknownMessage: return "unknown message";
    case Violation::PayloadLength: return "payload length";
    case Violation::FieldValue: return "field value";
    case Violation::CommentChunk: return "comment chunk";
    case Violation::UnexpectedAck: return "unexpected acknowledgement";
    case Violation::MissingAck: return "missing acknowledgement";
    }
    return "unknown";
}

namespace framing {

namespace {

constexpr uint16_t kPreamble = 0xFEDB;
constexpr uint16_t kTrailer = 0xBCAD;
constexpr size_t kHeaderSize = 8;      // preamble, id, size, header checksum
constexpr size_t kFrameOverhead = 12;  // and payload checksum, trailer
constexpr size_t kPacketHeader = 2;    // marker, count
constexpr uint16_t kCorruption = 0x5A5A;

}  // namespace

uint16_t GetU16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }
uint32_t GetU32(const uint8_t* at) {
    // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
           (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}
void PutU16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}
void PutU32(Bytes& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void PutText(Bytes& out, const std::string& text, size_t width) {
    // Text that fills the width gets no terminator: with width 4, "AB" becomes 41 42 00 00, but
    // "ABCDE" becomes 41 42 43 44. A reader therefore has to stop at the width, as TextField does.
    size_t n = std::min(text.size(), width);
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
    out.insert(out.end(), width - n, 0);
}
void PutCountedText(Bytes& out, const std::string& text) {
    out.push_back(static_cast<uint8_t>(text.size() + 1));
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}
std::string TextField(const uint8_t* at, size_t length) {
    size_t n = 0;
    while (n < length && at[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(at), n);
}

Bytes EncodeFrame(uint16_t id, const Bytes& payload, bool corruptChecksum, uint16_t& checksum) {
    Bytes frame;
    frame.reserve(payload.size() + kFrameOverhead);
    PutU16(frame, kPreamble);
    PutU16(frame, id);
    // The size counts the payload plus its checksum and trailer, so 10 payload bytes give size 14
    // in a frame of 22 bytes. ParseBuffer subtracts the same 4.
    PutU16(frame, static_cast<uint16_t>(payload.size() + 4));
    PutU16(frame, dmGantry::Checksum(frame.data(), 6));
    frame.insert(frame.end(), payload.begin(), payload.end());
    checksum = dmGantry::Checksum(payload.data(), payload.size());
    PutU16(frame, corruptChecksum ? static_cast<uint16_t>(checksum ^ kCorruption) : checksum);
    PutU16(frame, kTrailer);
    return frame;
}

void ForEachInputReport(const Bytes& frame, size_t reportLength, uint8_t marker, size_t maxFrameBytes,
                        const std::function<void(const uint8_t* report, size_t length)>& send) {
    // A report loses one byte to the report id and two to the packet header: 64 bytes leave 61, so
    // a 100-byte frame goes out as 61 and then 39 frame bytes.
    size_t room = reportLength - 1 - kPacketHeader;
    if (maxFrameBytes > 0) room = std::min(room, maxFrameBytes);
    room = std::min<size_t>(room, 255);  // what the count byte can say
    Bytes report(reportLength);
    for (size_t at = 0; at < frame.size(); at += room) {
        size_t n = std::min(room, frame.size() - at);
        // The buffer is reused, so clearing it keeps bytes of the previous report out of a short
        // last one. It also leaves the report id in byte 0 at zero.
        std::fill(report.begin(), report.end(), 0);
        report[1] = marker;
        report[2] = static_cast<uint8_t>(n);
        std::memcpy(report.data() + 1 + kPacketHeader, frame.data() + at, n);
        send(report.data(), report.size());
    }
}

FrameReader::FrameReader(size_t reportLength, FrameHandler onFrame, ViolationHandler onViolation)
    : reportLength_(reportLength), onFrame_(std::move(onFrame)), onViolation_(std::move(onViolation)) {}

void FrameReader::Reset() {
    receive_.clear();
    resync_ = false;
}

void FrameReader::Fault(Violation::Kind kind, uint16_t id, const std::string& text) {
    // The handler runs before the state changes, so a Reset called from inside it is overridden by
    // the resync set here.
    onViolation_(kind, id, text);
    receive_.clear();
    resync_ = true;
}

void FrameReader::TakeReport(const uint8_t* report, size_t length) {
    if (length != reportLength_) {
        Fault(Violation::ReportLength, 0,
              FormatText("An output report of %zu bytes arrived where %zu bytes were expected.", length,
                            reportLength_));
        return;
    }
    if (report[0] != 0) {
        Fault(Violation::ReportId, 0, FormatText("An output report carried report id %u instead of 0.", report[0]));
        return;
    }
    TakePacket(report + 1, length - 1);
}

void FrameReader::TakePacket(const uint8_t* packet, size_t length) {
    if (length < kPacketHeader) {
        Fault(Violation::PacketCount, 0, "An output report was too short to carry a packet.");
        return;
    }
    if (packet[0] != 0x00) {
        Fault(Violation::PacketMarker, 0,
              FormatText("A packet started with marker 0x%02x instead of 0x00.", packet[0]));
        return;
    }
    size_t count = packet[1];
    if (count > length - kPacketHeader) {
        Fault(Violation::PacketCount, 0,
              FormatText("A packet claimed %zu frame bytes but had room for only %zu.", count,
                            length - kPacketHeader));
        return;
    }
    if (count == 0) return;
    const uint8_t* bytes = packet + kPacketHeader;
    // Packets skipped here raise no further violation, though the checks above still apply to
    // them. The preamble must be the packet's first two bytes, DB FE on the wire; one further in
    // is not looked for.
    if (resync_) {
        if (count < 2 || GetU16(bytes) != kPreamble) return;
        resync_ = false;
    }
    receive_.insert(receive_.end(), bytes, bytes + count);
    ParseBuffer();
}

void FrameReader::ParseBuffer() {
    // One packet can complete a frame and bring the start of another, so parsing goes on while a
    // whole header is left. The data pointer is taken anew each round because the erase calls
    // invalidate it.
    while (receive_.size() >= kHeaderSize) {
        const uint8_t* bytes = receive_.data();
        uint16_t preamble = GetU16(bytes);
        if (preamble != kPreamble) {
            Fault(Violation::Preamble, 0,
                  FormatText("A frame started with 0x%04x instead of the preamble 0xFEDB.", preamble));
            return;
        }
        uint16_t id = GetU16(bytes + 2);
        uint16_t size = GetU16(bytes + 4);
        uint16_t headerChecksum = GetU16(bytes + 6);
        uint16_t computed = dmGantry::Checksum(bytes, 6);
        // Checked before the size is used to decide how much more data to wait for.
        if (headerChecksum != computed) {
            Fault(Violation::HeaderChecksum, id,
                  FormatText("The header checksum of a frame with id 0x%04x was 0x%04x instead of 0x%04x.", id,
                                headerChecksum, computed));
            return;
        }
        // Size 0 means the frame ends with its header: no payload checksum or trailer follows, and
        // the handler gets checksum 0. Size 4 differs: an empty payload that still has both.
        if (size == 0) {
            receive_.erase(receive_.begin(), receive_.begin() + kHeaderSize);
            onFrame_(id, Bytes(), 0);
            continue;
        }
        if (size < 4) {
            Fault(Violation::SizeField, id,
                  FormatText("The size field of a frame with id 0x%04x was %u, which cannot describe a payload.",
                                id, size));
            return;
        }
        size_t n = size - 4u;
        // Not a fault: the frame stays in the buffer, and the next packet with frame bytes has it
        // parsed again from its header.
        if (receive_.size() < n + kFrameOverhead) return;
        uint16_t payloadChecksum = GetU16(bytes + kHeaderSize + n);
        uint16_t computedPayload = dmGantry::Checksum(bytes + kHeaderSize, n);
        if (payloadChecksum != computedPayload) {
            Fault(Violation::PayloadChecksum, id,
                  FormatText("The payload checksum of a frame with id 0x%04x was 0x%04x instead of 0x%04x.", id,
                                payloadChecksum, computedPayload));
            return;
        }
        uint16_t trailer = GetU16(bytes + kHeaderSize + n + 2);
        if (trailer != kTrailer) {
            Fault(Violation::Trailer, id,
                  FormatText("A frame with id 0x%04x ended with 0x%04x instead of the trailer 0xBCAD.", id,
                                trailer));
            return;
        }
        // Copied out and removed from the buffer before the handler runs, so a Reset from inside
        // the handler does not disturb the payload it was given.
        Bytes payload(bytes + kHeaderSize, bytes + kHeaderSize + n);
        receive_.erase(receive_.begin(), receive_.begin() + static_cast<std::ptrdiff_t>(n + kFrameOverhead));
        onFrame_(id, payload, payloadChecksum);
    }
}

}  // namespace framing
}  // namespace sim
