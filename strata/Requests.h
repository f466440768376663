// Payloads of the messages the library sends to a receiver, and their resend limits. Text goes
// on the wire as ISO-8859-1, one byte per UTF-16 code unit; every multi-byte field is
// little-endian. The builders only build: framing and queueing are the parser's.
#ifndef QX_STRATA_REQUESTS_H
#define QX_STRATA_REQUESTS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include <unicode/unistr.h>

#include "dmGantry/Waypoint.h"

namespace dmGantry {
namespace strata {

using Payload = std::vector<uint8_t>;

// Resend limits handed to the write queue (0: sent once, ahead of everything queued).
constexpr int32_t kVersionRequestAttempts = 12;
constexpr int32_t kTransferAckAttempts = 0;
constexpr int32_t kRequestAttempts = 3;

// Comments up to this many bytes travel inside the Input Waypoint; longer ones in Input
// Comment chunks of this size, and only to receivers that accept them.
constexpr size_t kInlineCommentLimit = 799;
constexpr size_t kCommentChunkSize = 799;

constexpr int32_t kMaxCommandNameLength = 64;
constexpr int32_t kMaxFilePathLength = 255;

Payload TransferAckPayload(uint16_t messageId, uint16_t payloadChecksum);

// Throws dbc::precondition_error for a name longer than 64 characters.
Payload NamedWaypointCommandPayload(const icu::UnicodeString& name);

Payload AllWaypointsRequestPayload(bool commentContinuation);
// Throws dbc::precondition_error when the name's bytes and terminator do not fit the length byte.
Payload WaypointRequestPayload(const icu::UnicodeString& name, bool commentContinuation);

// Throws dbc::precondition_error when the label's bytes and terminator do not fit the length byte.
Payload InputWaypointPayload(const Waypoint& waypoint, uint32_t total, uint32_t position,
                             bool continuationMarker);
// The Input Comment chunks that follow a waypoint whose comment is too long to go inline; empty
// when the comment fits inline.
std::vector<Payload> InputCommentPayloads(const Waypoint& waypoint);

// Throws dbc::precondition_error for a path longer than 255 characters.
Payload FileRequestPayload(const icu::UnicodeString& path);

}  // namespace strata
}  // namespace dmGantry

#endif
