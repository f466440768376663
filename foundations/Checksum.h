// The Strata checksum: the two's-complement negation of the sum of little-endian 16-bit words
// (an odd last byte counts as a low byte). Throws dbc::precondition_error on a null buffer.
#ifndef QX_FOUNDATIONS_CHECKSUM_H
#define QX_FOUNDATIONS_CHECKSUM_H

#include <cstddef>
#include <cstdint>

namespace dmGantry {

uint16_t Checksum(const uint8_t* buffer, size_t length);

}  // namespace dmGantry

#endif
