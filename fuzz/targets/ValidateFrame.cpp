// ValidateFrame on raw receive buffers. Beside "no crash, no read past `used`" (the buffer is
// copied to exactly `used` bytes), every outcome is checked against the frame layout: what is
// reported complete really is a well-formed frame of a receivable id, what is reported
// incomplete has a sound header and needs more bytes, and what is refused is refused with the
// error type its first fault calls for.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "Checksum.h"
#include "Frame.h"
#include "FuzzTarget.h"
#include "MessageIds.h"
#include "dmGantry/ContractErrors.h"

using namespace dmGantry;
using namespace dmGantry::strata;

namespace {

enum class Outcome { Complete, Incomplete, Malformed, TooShort };

// The frame layout read directly, in the order the fields are checked.
Outcome Expected(const uint8_t* b, size_t used) {
    if (used < kFrameOverhead) return Outcome::TooShort;
    if (ReadU16(b) != kPreamble || !IsReceivable(ReadU16(b + 2)) ||
        ReadU16(b + 6) != Checksum(b, 6) || ReadU16(b + 4) < 4)
        return Outcome::Malformed;
    size_t n = ReadU16(b + 4) - 4u;
    if (n + kFrameOverhead > used) return Outcome::Incomplete;
    if (ReadU16(b + 8 + n) != Checksum(b + 8, n) || ReadU16(b + 10 + n) != kTrailer)
        return Outcome::Malformed;
    return Outcome::Complete;
}

}  // namespace

QX_FUZZ_TARGET(validate_frame) {
    std::vector<uint8_t> buffer(data, data + size);
    const uint8_t* b = buffer.empty() ? nullptr : buffer.data();
    Outcome expected = Expected(b, size);
    Outcome seen;
    ValidatedFrame frame{false, 0, {}, 0};
    try {
        frame = ValidateFrame(b, size);
        seen = frame.complete ? Outcome::Complete : Outcome::Incomplete;
    } catch (const dbc::precondition_error& error) {
        QX_FUZZ_CHECK(std::string(error.what()) ==
                          "All Strata messages must be at least twelve bytes in length.",
                      "A short buffer was refused with another message.");
        seen = Outcome::TooShort;
    } catch (const std::runtime_error& error) {
        QX_FUZZ_CHECK(error.what()[0] != '\0', "A malformed frame was refused without a message.");
        seen = Outcome::Malformed;
    }
    QX_FUZZ_CHECK(seen == expected, "ValidateFrame judged a buffer otherwise than its layout says.");
    if (seen == Outcome::Complete) {
        size_t n = ReadU16(b + 4) - 4u;
        QX_FUZZ_CHECK(frame.messageId == ReadU16(b + 2) && frame.payload.size() == n &&
                          std::equal(frame.payload.begin(), frame.payload.end(), b + 8) &&
                          frame.payloadChecksum == ReadU16(b + 8 + n),
                      "A complete frame was reported with other contents than the buffer holds.");
    }
}
