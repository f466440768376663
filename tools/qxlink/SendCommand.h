// `qxlink send`: reads every file first (a bad file stops everything before anything is sent),
// then hands each waypoint to the plugin core exactly as a geocaching page would, or, with
// --dry-run, shows what the core would make of it for a receiver with the given comment limit.
#ifndef QX_TOOLS_QXLINK_SEND_COMMAND_H
#define QX_TOOLS_QXLINK_SEND_COMMAND_H

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "GeocacheRecords.h"
#include "GpxItems.h"
#include "GpxSource.h"
#include "StrataWaypoint.h"

namespace qxlink {

struct SendOptions {
    std::vector<std::string> files;
    LabelChoice label = LabelChoice::Code;
    bool dryRun = false;
    int commentLimit = 799;       // dry run only: 399, 799 or 14999, as the receiver models have
    bool progressBar = false;     // draw a bar on `out` instead of one line per item
};

struct SendTally {
    int sent = 0;
    int refused = 0;  // the reader or the core turned the item down
    int failed = 0;   // the receiver could not be reached or did not answer
    bool Complete() const { return refused == 0 && failed == 0; }
};

// Appends the items of `sources` and the sentences on the waypoints their reader left out;
// the labels are not yet made unique (MakeLabelsUnique, once all items are in).
void CollectItems(const std::vector<GpxSource>& sources, LabelChoice label, std::vector<SendItem>& items,
                  std::vector<std::string>& problems);

// The items of all files, or false after writing to `err` why nothing can be sent. Waypoints
// the reader left out are written to `err` and counted as refused in `tally`.
bool LoadItems(const SendOptions& options, std::vector<SendItem>& items, SendTally& tally, std::ostream& err);

// One line for the message stream when any item has an elevation, which neither a send nor the
// core it goes through can pass on; empty otherwise.
std::string ElevationNote(const std::vector<SendItem>& items, bool dryRun);
std::string ElevationNote(std::size_t withElevation, std::size_t total, bool dryRun);

// What the plugin core would hand a receiver for one item: the stored label, the comment as
// composed and cut, the symbol; or, when the core would refuse it, why (`refusal`, a sentence
// without the item's name).
struct DryRunItem {
    bool accepted = false;
    std::string refusal;
    icu::UnicodeString label;
    icu::UnicodeString comment;
    int32_t symbol = 0;
    double latitude = 0;
    double longitude = 0;
};

// The limits of the receiver model with the given comment limit (399, 799 or 14999); none for
// any other.
std::optional<dmGantry::WaypointLimitSettings> LimitsFor(int commentLimit);

// One item as the dry run and the geocacher's page show it; `item` has been through LoadItems.
DryRunItem DescribeItem(const SendItem& item, const qxplugin::CacheTypeTable& table,
                        const dmGantry::WaypointLimitSettings& limits);

// Prints what would be sent; returns the exit status.
int RunDryRun(const SendOptions& options, std::ostream& out, std::ostream& err);

// Runs between two items on the thread that attached the receiver, so that device changes are
// dispatched as a browser's message loop would.
using Pump = std::function<void()>;

// Sends through the plugin core's DeviceInterface; returns the exit status.
int RunSend(const SendOptions& options, std::ostream& out, std::ostream& err, const Pump& pump);

// "GC8VQ1A (caches.gpx, line 12)"
std::string ItemName(const SendItem& item);
// The GC code of a geocache, the name of a waypoint, as the file has them.
std::string PlainIdentifier(const SendItem& item);
// "geocache" or "waypoint", the word the core's messages use.
const char* KindWord(const SendItem& item);

}  // namespace qxlink

#endif
