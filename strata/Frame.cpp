/*
 * Turns a message id and payload into the bytes of a Strata frame, checks received bytes against
 * the same layout, and cuts encoded frames into packets for sending. The bytes EncodeFrame returns
 * are in the form SplitIntoPackets takes, while ValidateFrame works the other way on a receive
 * buffer that may still be filling. The functions keep no state between calls, so a caller with an
 * incomplete frame has to present it again from its first byte.
 */
#include "Frame.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "Checksum.h"
#include "FormattedMessage.h"
#include "MessageIds.h"
#include "dmGantry/ContractErrors.h"

namespace dmGantry {
namespace strata {

EncodedFrame EncodeFrame(uint16_t messageId, const uint8_t* payload, size_t payloadLength) {
    if (!IsSendable(messageId))
        throw dbc::precondition_error(
            "The request message cannot be encoded due to an invalid messageID.");
    EncodedFrame frame;
    frame.bytes.assign(payloadLength + kFrameOverhead, 0);
    uint8_t* bytes = frame.bytes.data();
    WriteU16(bytes, kPreamble);
    WriteU16(bytes + 2, messageId);
    // The size field counts the payload plus its checksum and trailer, so 10 payload bytes give 14
    // in a frame of 22 bytes.
    WriteU16(bytes + 4, payloadLength ? static_cast<uint16_t>(payloadLength + 4) : 0);
    // Covers the six bytes before it, so preamble, id and size must already be written.
    WriteU16(bytes + 6, Checksum(bytes, 6));
    // Cuts the buffer back to the header and returns before the payload is touched, so an empty
    // vector's null data pointer does no harm.
    if (payloadLength == 0) {
        frame.bytes.resize(kHeaderSize);
        frame.payloadChecksum = 0;
        return frame;
    }
    std::memcpy(bytes + kHeaderSize, payload, payloadLength);
    frame.payloadChecksum = Checksum(bytes + kHeaderSize, payloadLength);
    WriteU16(bytes + kHeaderSize + payloadLength, frame.payloadChecksum);
    WriteU16(bytes + kHeaderSize + payloadLength + 2, kTrailer);
    return frame;
}

EncodedFrame EncodeFrame(uint16_t messageId, const std::vector<uint8_t>& payload) {
    return EncodeFrame(messageId, payload.data(), payload.size());
}

ValidatedFrame ValidateFrame(const uint8_t* buffer, size_t used) {
    if (used < kFrameOverhead)
        throw dbc::precondition_error("All Strata messages must be at least twelve bytes in length.");
    uint16_t preamble = ReadU16(buffer);
    if (preamble != kPreamble)
        throw std::runtime_error(FormatText(
            "Strata message header preamble mismatch pkt 0xFEDB != cal %#04x.", preamble));
    uint16_t id = ReadU16(buffer + 2);
    if (!IsReceivable(id))
        throw std::runtime_error(FormatText("Strata message identifier lookup error id=%#04x.", id));
    uint16_t headerChecksum = ReadU16(buffer + 6);
    uint16_t computedHeader = Checksum(buffer, 6);
    if (headerChecksum != computedHeader)
        throw std::runtime_error(FormatText("Strata message header checksum mismatch pkt %#04x != cal %#04x.",
                                               headerChecksum, computedHeader));
    uint16_t size = ReadU16(buffer + 4);
    // The receiver never sends header-only frames, so a size below 4 cannot describe its frame.
    if (size < 4)
        throw std::runtime_error(FormatText(
            "Strata message size field %#04x is too small for a message with a payload.", size));
    // The check above keeps this subtraction from wrapping round to a huge length.
    size_t payloadLength = size - 4u;
    ValidatedFrame frame{false, id, {}, 0};
    // A size of 14 means 10 payload bytes and a 22-byte frame, so 20 bytes in the buffer end here
    // without an error. A bad header has already thrown by now, however little of the payload has
    // arrived.
    if (payloadLength + kFrameOverhead > used) return frame;
    const uint8_t* payload = buffer + kHeaderSize;
    uint16_t payloadChecksum = ReadU16(payload + payloadLength);
    uint16_t computedPayload = Checksum(payload, payloadLength);
    if (payloadChecksum != computedPayload)
        throw std::runtime_error(
            FormatText("Strata message payload checksum mismatch pkt %#04x != cal %#04x (size=%d).",
                          payloadChecksum, computedPayload, static_cast<int>(payloadLength)));
    uint16_t trailer = ReadU16(payload + payloadLength + 2);
    if (trailer != kTrailer)
        throw std::runtime_error(FormatText(
            "Strata message header preamble mismatch pkt 0xBCAD != cal %#04x.", trailer));
    frame.complete = true;
    frame.payload.assign(payload, payload + payloadLength);
    frame.payloadChecksum = payloadChecksum;
    return frame;
}

std::vector<boost::shared_array<char> > SplitIntoPackets(const std::vector<uint8_t>& frame,
                                                         size_t packetSize) {
    if (packetSize <= kPacketHeaderSize)
        throw dbc::precondition_error(
            "The packet size must leave room for at least one byte after the packet header.");
    // The count has to fit one byte: 64-byte packets carry 62 frame bytes, but 300-byte packets
    // carry 255, not 298.
    size_t carried = std::min<size_t>(packetSize - kPacketHeaderSize, 255);
    std::vector<boost::shared_array<char> > packets;
    for (size_t offset = 0; offset < frame.size(); offset += carried) {
        size_t count = std::min(carried, frame.size() - offset);
        // The trailing parentheses zero the packet, which supplies the padding: a 100-byte frame
        // in 64-byte packets goes as 62 and 38 bytes, the second ending in 24 zeros.
        boost::shared_array<char> packet(new char[packetSize]());
        packet[0] = 0x00;
        packet[1] = static_cast<char>(count);
        std::memcpy(packet.get() + kPacketHeaderSize, frame.data() + offset, count);
        packets.push_back(packet);
    }
    return packets;
}

}  // namespace strata
}  // namespace dmGantry
