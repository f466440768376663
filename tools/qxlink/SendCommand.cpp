#include "SendCommand.h"

#include <exception>
#include <optional>
#include <string>

#include <unicode/unistr.h>

#include "DeviceInterface.h"
#include "GeocacheRecords.h"
#include "GpxSource.h"
#include "InterruptWatch.h"
#include "ReceiverModels.h"
#include "StrataWaypoint.h"
#include "TextOutput.h"
#include "UniqueLabels.h"

namespace qxlink {
namespace {

qxplugin::ItemFields FieldsOf(const SendItem& item) {
    qxplugin::ItemFields fields;
    fields.geocache = item.kind == SendItem::Geocache;
    fields.label = item.label;
    fields.latitude = item.latitude;
    fields.longitude = item.longitude;
    fields.type = item.type;
    fields.header = item.header;
    fields.body = item.body;
    fields.footer = item.footer;
    fields.found = item.found;
    return fields;
}

}  // namespace

const char* KindWord(const SendItem& item) { return item.kind == SendItem::Geocache ? "geocache" : "waypoint"; }

std::string PlainIdentifier(const SendItem& item) { return item.name; }

std::string ItemName(const SendItem& item) {
    std::string name = PlainIdentifier(item);
    if (name.empty()) name = "(no name)";
    return name + " (" + item.file + ", line " + std::to_string(item.line) + ")";
}

std::string ElevationNote(const std::vector<SendItem>& items, bool dryRun) {
    std::size_t count = 0;
    for (const SendItem& item : items) count += item.hasElevation ? 1 : 0;
    if (count == 0) return std::string();
    const bool one = count == 1;
    std::string which;
    if (count == items.size())
        which = one ? "The item has" : "All " + std::to_string(count) + " items have";
    else
        which = std::to_string(count) + " of the " + std::to_string(items.size()) + " items " + (one ? "has" : "have");
    // The device library sends its waypoints' default elevation, 0, in their place.
    return "qxlink: " + which + " an elevation; elevations are not sent, and the receiver " +
           (dryRun ? "would store" : "stores") + " 0 in " + (one ? "its" : "their") + " place.\n";
}

bool LoadItems(const SendOptions& options, std::vector<SendItem>& items, SendTally& tally, std::ostream& err) {
    bool ok = true;
    for (const std::string& file : options.files) {
        try {
            for (const GpxSource& source : ReadGpxSources(file)) {
                const GpxDocument& doc = source.document;
                for (const std::string& problem : doc.problems) err << "qxlink: " << problem << "\n";
                tally.refused += static_cast<int>(doc.problems.size());
                for (const GpxWaypoint& w : doc.waypoints)
                    items.push_back(MakeSendItem(w, source.name, options.label));
            }
        } catch (const GpxError& e) {
            err << "qxlink: " << e.what() << "\n";
            ok = false;
        }
    }
    if (!ok) {
        err << "qxlink: Nothing was sent because a file could not be used.\n";
        return false;
    }
    MakeLabelsUnique(items);
    return true;
}

int RunDryRun(const SendOptions& options, std::ostream& out, std::ostream& err) {
    std::vector<SendItem> items;
    SendTally tally;
    if (!LoadItems(options, items, tally, err)) return 1;
    err << ElevationNote(items, true);
    const qxplugin::CacheTypeTable table = qxplugin::MakeCacheTypeTable();
    const std::optional<dmGantry::WaypointLimitSettings> limits =
        dmGantry::ReceiverLimitsForCommentLimit(options.commentLimit);
    if (!limits) {
        err << "qxlink: No receiver model has a comment limit of " << options.commentLimit << ".\n";
        return 1;
    }
    std::size_t shown = 0;
    for (const SendItem& item : items) {
        if (InterruptRequested()) break;
        ++shown;
        std::string word = KindWord(item);
        if (item.label.isEmpty()) {
            err << "qxlink: " << ItemName(item) << ": "
                << ToUtf8(qxplugin::DeviceInterface::NoLabelSentence(icu::UnicodeString::fromUTF8(word))) << "\n";
            ++tally.refused;
            continue;
        }
        dmGantry::StrataWaypoint waypoint;
        waypoint.Configure(*limits);
        try {
            qxplugin::FillWaypoint(waypoint, table, FieldsOf(item));
        } catch (const std::exception&) {
            err << "qxlink: " << ItemName(item) << ": The receiver would refuse one of the " << word
                << "'s values.\n";
            ++tally.refused;
            continue;
        }
        ++tally.sent;
        out << word << " " << ItemName(item) << "\n"
            << "  label:   \"" << ToUtf8(waypoint.GetLabel()) << "\"\n";
        if (!item.labelNote.empty()) out << "           (" << item.labelNote << ")\n";
        out
            << "  at:      " << FormatCoordinate(waypoint.GetLatitude()) << " "
            << FormatCoordinate(waypoint.GetLongitude()) << "\n";
        if (item.kind == SendItem::Geocache) out << "  symbol:  " << waypoint.GetSymbol() << "\n";
        out << "  comment: " << waypoint.GetComment().length() << " of " << options.commentLimit
            << " characters\n";
        out << IndentLines(waypoint.GetComment(), "    | ");
    }
    if (shown < items.size()) {
        out << "Dry run interrupted after " << shown << " of " << items.size() << " items: " << tally.sent
            << " would be sent, " << tally.refused << " refused.\n";
        return kInterruptedStatus;
    }
    out << "Dry run: " << tally.sent << " would be sent, " << tally.refused << " refused.\n";
    return tally.Complete() ? 0 : 1;
}

}  // namespace qxlink
