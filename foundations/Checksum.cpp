/*
 * Computes the value that brings a buffer's 16-bit word sum to zero.
 */
#include "Checksum.h"

#include "dmGantry/ContractErrors.h"

namespace dmGantry {

uint16_t Checksum(const uint8_t* buffer, size_t length) {
    if (!buffer) throw dbc::precondition_error("A checksum cannot be calculated on a NULL buffer.");
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < length; i += 2) sum += buffer[i] + 256u * buffer[i + 1];
    if (i < length) sum += buffer[i];
    // A sum of 0x19EDC keeps 0x9EDC and gives 0x6124; a sum of 0 gives 0x10000, which the cast
    // wraps to 0.
    return static_cast<uint16_t>(0x10000u - (sum & 0xFFFFu));
}

}  // namespace dmGantry
