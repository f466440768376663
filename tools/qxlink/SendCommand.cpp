#include "SendCommand.h"

#include <exception>
#include <string>

#include <unicode/unistr.h>

#include "GeocacheRecords.h"
#include "GpxSource.h"
#include "InterruptWatch.h"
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

// Limits of the receiver models: 399 (firmware 1), 799 and 14999 (firmware 2). Only
// firmware 2.5 and later show the geocache symbols; older receivers get substitutes.
dmGantry::WaypointLimitSettings LimitsFor(int commentLimit) {
    dmGantry::WaypointLimitSettings limits;
    limits.writable = true;
    limits.maxLabelLength = 32;
    limits.supportsComment = true;
    limits.maxCommentLength = commentLimit;
    limits.supportsElevation = true;
    for (int32_t s = 0; s <= 156; ++s) limits.supportedSymbols.insert(s);
    if (commentLimit == 399) {
        limits.symbolSubstitutes[157] = 124;
        limits.symbolSubstitutes[158] = 123;
        limits.symbolSubstitutes[159] = 124;
        for (int32_t s = 160; s <= 180; ++s) limits.symbolSubstitutes[s] = 123;
    } else {
        for (int32_t s = 157; s <= 180; ++s) limits.supportedSymbols.insert(s);
    }
    return limits;
}

DryRunItem DescribeItem(const SendItem& item, const qxplugin::CacheTypeTable& table,
                        const dmGantry::WaypointLimitSettings& limits) {
    DryRunItem result;
    const std::string word = KindWord(item);
    if (item.label.isEmpty()) {
        result.refusal = "No label specified for " + word + ".";
        return result;
    }
    dmGantry::StrataWaypoint waypoint;
    waypoint.Configure(limits);
    try {
        qxplugin::FillWaypoint(waypoint, table, FieldsOf(item));
    } catch (const std::exception&) {
        result.refusal = "The receiver would refuse one of the " + word + "'s values.";
        return result;
    }
    result.accepted = true;
    result.label = waypoint.GetLabel();
    result.comment = waypoint.GetComment();
    result.symbol = waypoint.GetSymbol();
    result.latitude = waypoint.GetLatitude();
    result.longitude = waypoint.GetLongitude();
    return result;
}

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

void CollectItems(const std::vector<GpxSource>& sources, LabelChoice label, std::vector<SendItem>& items,
                  std::vector<std::string>& problems) {
    for (const GpxSource& source : sources) {
        const GpxDocument& doc = source.document;
        problems.insert(problems.end(), doc.problems.begin(), doc.problems.end());
        for (const GpxWaypoint& w : doc.waypoints) items.push_back(MakeSendItem(w, source.name, label));
    }
}

bool LoadItems(const SendOptions& options, std::vector<SendItem>& items, SendTally& tally, std::ostream& err) {
    bool ok = true;
    for (const std::string& file : options.files) {
        try {
            std::vector<std::string> problems;
            CollectItems(ReadGpxSources(file), options.label, items, problems);
            for (const std::string& problem : problems) err << "qxlink: " << problem << "\n";
            tally.refused += static_cast<int>(problems.size());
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
    const dmGantry::WaypointLimitSettings limits = LimitsFor(options.commentLimit);
    std::size_t shown = 0;
    for (const SendItem& item : items) {
        if (InterruptRequested()) break;
        ++shown;
        const DryRunItem described = DescribeItem(item, table, limits);
        if (!described.accepted) {
            err << "qxlink: " << ItemName(item) << ": " << described.refusal << "\n";
            ++tally.refused;
            continue;
        }
        ++tally.sent;
        out << KindWord(item) << " " << ItemName(item) << "\n"
            << "  label:   \"" << Utf8(described.label) << "\"\n";
        if (!item.labelNote.empty()) out << "           (" << item.labelNote << ")\n";
        out
            << "  at:      " << FormatCoordinate(described.latitude) << " "
            << FormatCoordinate(described.longitude) << "\n";
        if (item.kind == SendItem::Geocache) out << "  symbol:  " << described.symbol << "\n";
        out << "  comment: " << described.comment.length() << " of " << options.commentLimit
            << " characters\n";
        out << IndentLines(described.comment, "    | ");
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
