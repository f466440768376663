// Strata message identifiers: the closed sets the library may receive and may encode, and the
// names its diagnostics use for them.
#ifndef QX_STRATA_MESSAGE_IDS_H
#define QX_STRATA_MESSAGE_IDS_H

#include <cstdint>

namespace dmGantry {
namespace strata {

enum MessageId : uint16_t {
    kVersion = 0xA001,            // Version Request out, Output Version in
    kNavigation = 0xA010,
    kSatelliteInfo = 0xA020,
    kTransferAck = 0xAA00,
    kTransferError = 0xAA03,
    kTransferComplete = 0xAA04,
    kNamedWaypointCommand = 0xB005,
    kWaypointRequest = 0xB012,
    kOutputWaypoint = 0xB013,
    kInputWaypoint = 0xB014,
    kOutputComment = 0xB015,
    kInputComment = 0xB016,
    kFileRequest = 0xD021,
    kOutputFileHeader = 0xD022,
};

bool IsReceivable(uint16_t id);
bool IsSendable(uint16_t id);
// The diagnostic name of a receivable id ("Output Version", ...), or nullptr.
const char* ReceivableName(uint16_t id);

}  // namespace strata
}  // namespace dmGantry

#endif
