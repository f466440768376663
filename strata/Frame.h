// The Strata frame: 8-byte header (preamble 0xFEDB, id, size, header checksum), then for a frame
// with payload the payload, its checksum and the trailer 0xBCAD. Also the cutting of frames into
// HID packets of [marker 0x00][count][bytes...] padded to the packet size.
#ifndef QX_STRATA_FRAME_H
#define QX_STRATA_FRAME_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/shared_array.hpp>

namespace dmGantry {
namespace strata {

constexpr uint16_t kPreamble = 0xFEDB;
constexpr uint16_t kTrailer = 0xBCAD;
constexpr size_t kHeaderSize = 8;
constexpr size_t kFrameOverhead = 12;  // header + payload checksum + trailer
constexpr size_t kPacketHeaderSize = 2;

struct EncodedFrame {
    std::vector<uint8_t> bytes;
    uint16_t payloadChecksum;  // 0 for a header-only frame
};

// Throws dbc::precondition_error for an id outside the sendable set.
EncodedFrame EncodeFrame(uint16_t messageId, const uint8_t* payload, size_t payloadLength);
EncodedFrame EncodeFrame(uint16_t messageId, const std::vector<uint8_t>& payload);

struct ValidatedFrame {
    bool complete;  // false: more bytes are needed, nothing else is filled in
    uint16_t messageId;
    std::vector<uint8_t> payload;
    uint16_t payloadChecksum;  // as received
};

// Checks a receive buffer in the fixed order: length, preamble, id, header checksum,
// completeness, payload checksum, trailer. Throws dbc::precondition_error when fewer than twelve
// bytes are given and std::runtime_error for malformed data.
ValidatedFrame ValidateFrame(const uint8_t* buffer, size_t used);

// Packets of exactly packetSize bytes, each carrying up to packetSize - 2 frame bytes.
// Throws dbc::precondition_error when packetSize cannot carry a byte of frame.
std::vector<boost::shared_array<char> > SplitIntoPackets(const std::vector<uint8_t>& frame,
                                                         size_t packetSize);

inline uint16_t ReadU16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }
inline uint32_t ReadU32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
           (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}
inline void WriteU16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}
inline void WriteU32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace strata
}  // namespace dmGantry

#endif
