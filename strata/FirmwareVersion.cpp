#include "FirmwareVersion.h"

#include <cstdlib>

namespace dmGantry {
namespace strata {

FirmwareVersion ParseFirmwareVersion(const char* text) {
    FirmwareVersion version;
    char* end = nullptr;
    version.major = static_cast<int32_t>(std::strtol(text, &end, 10));
    if (*end == '.') {
        version.minor = static_cast<int32_t>(std::strtol(end + 1, &end, 10));
        if (*end == '.') version.build = static_cast<int32_t>(std::strtol(end + 1, &end, 10));
    }
    return version;
}

}  // namespace strata
}  // namespace dmGantry
