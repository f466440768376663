/*
 * Builds the payload bytes of outgoing messages, without frame header, checksum or trailer. Each
 * builder converts its text to wire bytes, checks that the length fits the field that will hold
 * it, and then appends the fields in wire order through the small Append helpers. A waypoint with
 * a long comment takes two builders that must agree: InputWaypointPayload leaves the text out
 * exactly when InputCommentPayloads returns chunks for it. The functions share no state and can be
 * called in any order.
 */
#include "Requests.h"

#include <cmath>
#include <memory>
#include <string>

#include "ByteString.h"
#include "dmGantry/ContractErrors.h"

namespace dmGantry {
namespace strata {

namespace {

// A length byte counts the text and its terminator.
constexpr size_t kMaxTerminatedText = 255;

void Append(Payload& payload, const std::string& bytes) {
    payload.insert(payload.end(), bytes.begin(), bytes.end());
}

// Low byte first whatever the host's byte order: 0xB014 goes out as 14 B0.
void AppendU16(Payload& payload, uint16_t value) {
    payload.push_back(static_cast<uint8_t>(value));
    payload.push_back(static_cast<uint8_t>(value >> 8));
}

void AppendU32(Payload& payload, uint32_t value) {
    for (int i = 0; i < 4; ++i) payload.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// [length + 1][bytes][0]
void AppendLengthPrefixedText(Payload& payload, const std::string& bytes) {
    // The cast holds only while the text has at most 254 bytes, which gives a length byte of 255.
    // Callers check this first, since a longer text would wrap the length.
    payload.push_back(static_cast<uint8_t>(bytes.size() + 1));
    Append(payload, bytes);
    payload.push_back(0);
}

// Shared by the waypoint and comment builders, so a waypoint and its comment chunks carry the same
// label bytes and refuse the same labels.
std::string LabelBytes(const Waypoint& waypoint) {
    std::string label = UnicodeStrUtils::ToWireString(waypoint.GetLabel());
    if (label.size() + 1 > kMaxTerminatedText)
        throw dbc::precondition_error(
            "A waypoint label must fit in 254 bytes to be sent to a device.");
    return label;
}

// Degrees to the receiver's 1e-8 radian units; the product is formed in extended precision so
// that exact values such as 90 degrees truncate the same way every time.
int32_t ToReceiverAngle(double degrees) {
    // The cast drops the fraction toward zero: 90 degrees is 157079632.68 units and becomes
    // 157079632, and -90 becomes -157079632.
    const long double pi = 3.141592653589793;
    long double units = static_cast<long double>(degrees) * 100000000.0L * pi / 180.0L;
    return static_cast<int32_t>(units);
}

// The low 32 bits of the elevation truncated toward zero, without the undefined behaviour of
// converting an out-of-range double straight to an integer.
uint32_t ToReceiverElevation(double elevation) {
    // A negative elevation ends up as its two's complement pattern: -10.7 truncates to -10, and
    // adding 4294967296 gives 4294967286, which reads back as -10 when taken as a signed 32-bit
    // value. NaN and infinity become 0.
    double whole = std::trunc(elevation);
    if (!std::isfinite(whole)) return 0;
    const double span = 4294967296.0;
    double low = std::fmod(whole, span);
    if (low < 0) low += span;
    return static_cast<uint32_t>(low);
}

// The date fields as they go on the wire: year counted from 1900, month from 1, hour on the
// 24-hour clock.
struct WireTime {
    uint8_t year, month, day, hour, minute, second;
};

// Read field by field with one status: once a read fails, it and every later field take the
// fallback value.
WireTime ReadWireTime(const icu::Calendar& time) {
    // The fallback moment is 17 March 1996, 08:30:00.
    WireTime wire{96, 3, 17, 8, 30, 0};
    std::unique_ptr<icu::Calendar> calendar(time.clone());
    if (!calendar) return wire;
    UErrorCode status = U_ZERO_ERROR;
    int32_t value = calendar->get(UCAL_YEAR, status);
    if (U_FAILURE(status)) return wire;
    // 2024 is stored as 124. One byte covers 1900 to 2155; years outside that range wrap.
    wire.year = static_cast<uint8_t>(value - 1900);
    value = calendar->get(UCAL_MONTH, status);
    if (U_FAILURE(status)) return wire;
    // ICU counts months from 0, the wire from 1. ICU also has a thirteenth month for some
    // calendars, which falls back to 3 here.
    wire.month = (value >= 0 && value <= 11) ? static_cast<uint8_t>(value + 1) : 3;
    value = calendar->get(UCAL_DAY_OF_MONTH, status);
    if (U_FAILURE(status)) return wire;
    wire.day = static_cast<uint8_t>(value);
    value = calendar->get(UCAL_HOUR_OF_DAY, status);
    if (U_FAILURE(status)) return wire;
    wire.hour = static_cast<uint8_t>(value);
    value = calendar->get(UCAL_MINUTE, status);
    if (U_FAILURE(status)) return wire;
    wire.minute = static_cast<uint8_t>(value);
    value = calendar->get(UCAL_SECOND, status);
    if (U_FAILURE(status)) return wire;
    wire.second = static_cast<uint8_t>(value);
    return wire;
}

}  // namespace

// Echoes the id and checksum of the frame being acknowledged, which together name it to the
// sender.
Payload TransferAckPayload(uint16_t messageId, uint16_t payloadChecksum) {
    Payload payload;
    AppendU16(payload, messageId);
    AppendU16(payload, payloadChecksum);
    return payload;
}

Payload NamedWaypointCommandPayload(const icu::UnicodeString& name) {
    if (name.length() > kMaxCommandNameLength)
        throw dbc::precondition_error("Waypoint names must be sixty-four characters or less.");
    std::string bytes = UnicodeStrUtils::ToWireString(name);
    // The payload is 67 bytes whatever the name: three leading bytes, then a 64-byte name field.
    // The zero fill pads a short name, while a name of 64 characters fills the field and has no
    // terminator.
    Payload payload(3 + kMaxCommandNameLength, 0);
    payload[1] = bytes.empty() ? 0 : 1;
    bytes.copy(reinterpret_cast<char*>(&payload[3]), kMaxCommandNameLength);
    return payload;
}

Payload AllWaypointsRequestPayload(bool commentContinuation) {
    // Byte 0 stays 0 here and is 1 in the request for a single waypoint. Byte 14, where that
    // request has its name length, is 0 as well.
    Payload payload(15, 0);
    payload[1] = commentContinuation ? 0xFF : 0;
    return payload;
}

Payload WaypointRequestPayload(const icu::UnicodeString& name, bool commentContinuation) {
    std::string bytes = UnicodeStrUtils::ToWireString(name);
    if (bytes.size() + 1 > kMaxTerminatedText)
        throw dbc::precondition_error(
            "A waypoint name must fit in 254 bytes to be requested from a device.");
    // The name follows 14 fixed bytes. For "CAMP" byte 14 holds 5, then come four characters and a
    // zero, 20 bytes in all.
    Payload payload(14, 0);
    payload[0] = 1;
    payload[1] = commentContinuation ? 0xFF : 0;
    AppendLengthPrefixedText(payload, bytes);
    return payload;
}

Payload InputWaypointPayload(const Waypoint& waypoint, uint32_t total, uint32_t position,
                             bool continuationMarker) {
    std::string label = LabelBytes(waypoint);
    std::string comment = UnicodeStrUtils::ToWireString(waypoint.GetComment());
    WireTime time = ReadWireTime(waypoint.GetTime());

    Payload payload;
    // 33 is what remains without label and comment text: 28 fixed bytes, the label's length byte
    // and terminator, the two-byte comment length and the comment's terminator.
    payload.reserve(33 + label.size() + comment.size());
    AppendU32(payload, total);
    AppendU32(payload, position);
    payload.push_back(time.year);
    payload.push_back(time.month);
    payload.push_back(time.day);
    payload.push_back(time.hour);
    payload.push_back(time.minute);
    payload.push_back(time.second);
    AppendU32(payload, static_cast<uint32_t>(ToReceiverAngle(waypoint.GetLatitude())));
    AppendU32(payload, static_cast<uint32_t>(ToReceiverAngle(waypoint.GetLongitude())));
    AppendU32(payload, ToReceiverElevation(waypoint.GetElevation()));
    payload.push_back(static_cast<uint8_t>(waypoint.GetColor()));
    payload.push_back(static_cast<uint8_t>(waypoint.GetSymbol()));
    AppendLengthPrefixedText(payload, label);
    // The length counts the terminator, so the longest inline comment, 799 bytes, is announced as
    // 800.
    if (comment.size() <= kInlineCommentLimit) {
        AppendU16(payload, static_cast<uint16_t>(comment.size() + 1));
        Append(payload, comment);
    } else {
        // The comment text is left out here. The length field holds either the marker 0xFFFF or
        // the full length with terminator, cut to 16 bits.
        AppendU16(payload, continuationMarker ? 0xFFFF : static_cast<uint16_t>(comment.size() + 1));
    }
    // The comment's terminator; alone when the comment follows in Input Comment messages.
    payload.push_back(0);
    return payload;
}

std::vector<Payload> InputCommentPayloads(const Waypoint& waypoint) {
    std::vector<Payload> chunks;
    std::string comment = UnicodeStrUtils::ToWireString(waypoint.GetComment());
    if (comment.size() <= kInlineCommentLimit) return chunks;
    std::string label = LabelBytes(waypoint);
    // Rounds up, so a partly filled last chunk is counted: 1600 bytes give (1600 + 798) / 799 = 3
    // chunks of 799, 799 and 2 bytes.
    size_t count = (comment.size() + kCommentChunkSize - 1) / kCommentChunkSize;
    for (size_t k = 0; k < count; ++k) {
        std::string chunk = comment.substr(k * kCommentChunkSize, kCommentChunkSize);
        Payload payload;
        payload.reserve(9 + label.size() + chunk.size());
        // Chunks are numbered from 1 up to the count that follows.
        AppendU16(payload, static_cast<uint16_t>(k + 1));
        AppendU16(payload, static_cast<uint16_t>(count));
        AppendLengthPrefixedText(payload, label);
        AppendU16(payload, static_cast<uint16_t>(chunk.size() + 1));
        Append(payload, chunk);
        payload.push_back(0);
        chunks.push_back(payload);
    }
    return chunks;
}

Payload FileRequestPayload(const icu::UnicodeString& path) {
    if (path.length() > kMaxFilePathLength)
        throw dbc::precondition_error("Device file pathnames must be 255 characters or less.");
    std::string bytes = UnicodeStrUtils::ToWireString(path);
    Payload payload;
    payload.push_back(2);
    // The path has no terminator, so its length byte counts the text alone and 255 characters
    // still fit, one more than for a waypoint name.
    payload.push_back(static_cast<uint8_t>(bytes.size()));
    Append(payload, bytes);
    return payload;
}

}  // namespace strata
}  // namespace dmGantry
