#include "FirmwareVersion.h"

#include <cstdint>
#include <cstdlib>

namespace dmGantry {
namespace strata {

namespace {

// strtol as it behaves where long has 32 bits: a number out of range gives the nearest limit
// instead of being wrapped ("4294967295" would otherwise become -1).
int32_t ParseNumber32(const char* text, char** end) {
    const long long value = std::strtoll(text, end, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

}  // namespace

FirmwareVersion ParseFirmwareVersion(const char* text) {
    FirmwareVersion version;
    char* end = nullptr;
    version.major = ParseNumber32(text, &end);
    if (*end == '.') {
        version.minor = ParseNumber32(end + 1, &end);
        if (*end == '.') version.build = ParseNumber32(end + 1, &end);
    }
    return version;
}

}  // namespace strata
}  // namespace dmGantry
