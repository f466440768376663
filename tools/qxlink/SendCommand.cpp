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

// Carries over only what FillWaypoint works from; the item's name, file, line and label note stay
// behind, since they serve messages to the user.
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
    return ElevationNote(count, items.size(), dryRun);
}

std::string ElevationNote(std::size_t count, std::size_t total, bool dryRun) {
    if (count == 0) return std::string();
    const bool one = count == 1;
    std::string which;
    if (count == total)
        which = one ? "The item has" : "All " + std::to_string(count) + " items have";
    else
        which = std::to_string(count) + " of the " + std::to_string(total) + " items " + (one ? "has" : "have");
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

std::optional<dmGantry::WaypointLimitSettings> LimitsFor(int commentLimit) {
    return dmGantry::ReceiverLimitsForCommentLimit(commentLimit);
}

DryRunItem DescribeItem(const SendItem& item, const qxplugin::CacheTypeTable& table,
                        const dmGantry::WaypointLimitSettings& limits) {
    DryRunItem result;
    const std::string word = KindWord(item);
    if (item.label.isEmpty()) {
        result.refusal = ToUtf8(qxplugin::DeviceInterface::NoLabelSentence(icu::UnicodeString::fromUTF8(word)));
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

namespace {

// Every source of every file, or false after writing to `err` why nothing can be sent.
// Waypoints the reader left out are written to `err` and counted as refused in `tally`.
bool LoadSources(const SendOptions& options, std::vector<GpxSource>& sources, SendTally& tally,
                 std::ostream& err) {
    bool ok = true;
    for (const std::string& file : options.files) {
        try {
            for (GpxSource& source : ReadGpxSources(file)) {
                for (const std::string& problem : source.document.problems) err << "qxlink: " << problem << "\n";
                tally.refused += static_cast<int>(source.document.problems.size());
                sources.push_back(std::move(source));
            }
        } catch (const GpxError& e) {
            err << "qxlink: " << e.what() << "\n";
            ok = false;
        }
    }
    if (!ok) err << "qxlink: Nothing was sent because a file could not be used.\n";
    return ok;
}

}  // namespace

bool LoadItems(const SendOptions& options, std::vector<SendItem>& items, SendTally& tally, std::ostream& err) {
    std::vector<GpxSource> sources;
    if (!LoadSources(options, sources, tally, err)) return false;
    std::size_t total = items.size();
    for (const GpxSource& source : sources) total += source.document.waypoints.size();
    // Room for them at once: growing by doubling would hold the old and the new array together.
    items.reserve(total);
    for (GpxSource& source : sources) {
        // Each waypoint's own form goes once its item is made, so that the files and their
        // items are never held in full together.
        for (auto& waypoints = source.document.waypoints; !waypoints.empty(); waypoints.pop_front())
            items.push_back(MakeSendItem(waypoints.front(), source.name, options.label));
    }
    MakeLabelsUnique(items);
    return true;
}

int RunDryRun(const SendOptions& options, std::ostream& out, std::ostream& err) {
    SendTally tally;
    std::vector<GpxSource> sources;
    if (!LoadSources(options, sources, tally, err)) return 1;
    // The labels are made unique over all items first; then each item is made again from its
    // waypoint, shown and let go, so that a large file's items are never all held at once
    // beside the file.
    std::vector<ItemLabel> labels;
    std::size_t withElevation = 0;
    for (const GpxSource& source : sources) {
        for (const GpxWaypoint& w : source.document.waypoints) {
            SendItem item = MakeSendItem(w, source.name, options.label);
            withElevation += item.hasElevation ? 1 : 0;
            labels.push_back(ItemLabel{std::move(item.label), std::move(item.name), std::string()});
        }
    }
    MakeLabelsUnique(labels);
    const std::size_t total = labels.size();
    err << ElevationNote(withElevation, total, true);
    const qxplugin::CacheTypeTable table = qxplugin::MakeCacheTypeTable();
    const std::optional<dmGantry::WaypointLimitSettings> limits =
        LimitsFor(options.commentLimit);
    if (!limits) {
        err << "qxlink: No receiver model has a comment limit of " << options.commentLimit << ".\n";
        return 1;
    }
    std::size_t shown = 0;
    for (const GpxSource& source : sources) {
        for (const GpxWaypoint& w : source.document.waypoints) {
            if (InterruptRequested()) break;
            SendItem item = MakeSendItem(w, source.name, options.label);
            item.label = std::move(labels[shown].label);
            item.labelNote = std::move(labels[shown].labelNote);
            ++shown;
            const DryRunItem described = DescribeItem(item, table, *limits);
            if (!described.accepted) {
                err << "qxlink: " << ItemName(item) << ": " << described.refusal << "\n";
                ++tally.refused;
                continue;
            }
            ++tally.sent;
            out << KindWord(item) << " " << ItemName(item) << "\n"
                << "  label:   \"" << ToUtf8(described.label) << "\"\n";
            if (!item.labelNote.empty()) out << "           (" << item.labelNote << ")\n";
            out
                << "  at:      " << FormatCoordinate(described.latitude) << " "
                << FormatCoordinate(described.longitude) << "\n";
            if (item.kind == SendItem::Geocache) out << "  symbol:  " << described.symbol << "\n";
            out << "  comment: " << described.comment.length() << " of " << options.commentLimit
                << " characters\n";
            out << IndentLines(described.comment, "    | ");
        }
    }
    if (shown < total) {
        out << "Dry run interrupted after " << shown << " of " << total << " items: " << tally.sent
            << " would be sent, " << tally.refused << " refused.\n";
        return kInterruptedStatus;
    }
    out << "Dry run: " << tally.sent << " would be sent, " << tally.refused << " refused.\n";
    return tally.Complete() ? 0 : 1;
}

}  // namespace qxlink
