// Firmware version texts of the form major.minor.build, read with strtol's base-10 rules;
// numbers that are missing are 0 ("2.5" is 2.5.0).
#ifndef QX_STRATA_FIRMWARE_VERSION_H
#define QX_STRATA_FIRMWARE_VERSION_H

#include <cstdint>

namespace dmGantry {
namespace strata {

struct FirmwareVersion {
    int32_t major = 0;
    int32_t minor = 0;
    int32_t build = 0;
};

FirmwareVersion ParseFirmwareVersion(const char* text);

}  // namespace strata
}  // namespace dmGantry

#endif
