// The QX receiver models and what each one stores: label length, comment limit, whether long
// comments need the continuation chunks, which symbols it shows. One table (ReceiverModels.cpp)
// read by the receiver object, once it knows the firmware, and by qxlink's dry run, which has
// no receiver and names a model by its comment limit. Any thread: the table never changes.
#ifndef QX_DEVICE_RECEIVER_MODELS_H
#define QX_DEVICE_RECEIVER_MODELS_H

#include <cstdint>
#include <optional>
#include <vector>

#include "StrataWaypoint.h"

namespace dmGantry {

// Every model stores labels of up to this many UTF-16 code units.
constexpr int32_t kReceiverLabelLength = 32;

// What the receiver said of itself in its Output Version.
struct ReceiverFirmware {
    int32_t major = 0;
    int32_t minor = 0;
    int32_t build = 0;                  // 0 when the version did not say
    bool commentContinuation = false;  // it takes Input Comment chunks
};

// The model code (2 for the first generation, 3 for the second) of a receiver with this
// firmware; 0 for firmware of no known model.
int32_t ReceiverModelCode(const ReceiverFirmware& firmware);

// The limits of a waypoint for this receiver, to send (forSending: a long comment needs the
// continuation chunks the receiver may not take) or as it sends them back (kept whole). None
// for firmware of no known model.
std::optional<WaypointLimitSettings> ReceiverLimits(const ReceiverFirmware& firmware, bool forSending);

// The comment limits of the models, ascending (399, 799, 14999): what a dry run may assume.
std::vector<int32_t> ReceiverCommentLimits();

// The limits of the newest firmware of the model whose comment limit is `commentLimit`, for a
// dry run with no receiver to ask. None for a limit no model has.
std::optional<WaypointLimitSettings> ReceiverLimitsForCommentLimit(int32_t commentLimit);

}  // namespace dmGantry

#endif
