/*
 * Turns the fields of one page item into setter calls on a receiver's waypoint. FillWaypoint
 * drives the rest: each text goes through CleanedCopy and StorableInLatin1 before it is measured,
 * because both can change its length (a euro sign becomes three letters), and only then is it cut
 * to the limit. Nothing is kept between calls; the cache type table is passed in.
 */
#include "GeocacheRecords.h"

#include <stdexcept>

#include <unicode/uchar.h>

#include "Latin1Transliteration.h"
#include "TextCleaning.h"

namespace qxplugin {

namespace {

// Keeps the first `length` code units; nothing when `length` is 0 or less.
void CutTo(icu::UnicodeString& text, int32_t length) {
    // CleanLabel passes its limit less one, so a limit of 0 arrives here as -1 and gives an empty
    // text.
    if (length <= 0)
        text.remove();
    else if (text.length() > length)
        text.truncate(length);
}

}  // namespace

CacheTypeTable MakeCacheTypeTable() {
    static const struct {
        const char16_t* name;
        int symbol;
    } kRows[] = {
        {u"Traditional Cache", 160}, {u"Cache In Trash Out Event", 167},
        {u"Earthcache", 168},        {u"Event Cache", 165},
        {u"Letterbox Hybrid", 163},  {u"Mega-Event Cache", 166},
        {u"Multi-cache", 161},       {u"Virtual Cache", 169},
        {u"Webcam Cache", 170},      {u"Wherigo Cache", 164},
    };
    CacheTypeTable table;
    for (const auto& row : kRows) table.emplace_back(icu::UnicodeString(row.name), row.symbol);
    return table;
}

// A non-zero found flag wins over the type. Matching ignores case, so "MULTI-CACHE" gives 161, and
// a type without a row gives 162.
int GeocacheSymbol(const CacheTypeTable& table, const icu::UnicodeString& type, int found) {
    if (found != 0) return kFoundCacheSymbol;
    for (const auto& row : table)
        if (row.first.caseCompare(type, U_FOLD_CASE_DEFAULT) == 0) return row.second;
    return kUnknownCacheSymbol;
}

icu::UnicodeString CleanedCopy(const icu::UnicodeString& text) {
    icu::UnicodeString copy(text);
    // Only std::logic_error and its subclasses stop here; others, such as std::bad_alloc, reach
    // the caller.
    try {
        CleanMarkup(copy);
    } catch (const std::logic_error&) {
        // The copy holds what the steps before the failure made of it.
    }
    return copy;
}

icu::UnicodeString CleanLabel(const icu::UnicodeString& label, int32_t maxLength) {
    icu::UnicodeString cleaned = StorableInLatin1(CleanedCopy(label));
    // With a limit of 10, a label of 10 units is cut to 9, while one of 9 stays whole.
    if (cleaned.length() >= maxLength) CutTo(cleaned, maxLength - 1);
    return cleaned;
}

icu::UnicodeString ComposeComment(icu::UnicodeString header, icu::UnicodeString body,
                                  const icu::UnicodeString& footer, int32_t maxLength) {
    // 64-bit sums: three page texts of up to 2^31 code units each cannot overflow.
    const int64_t h = header.length(), b = body.length(), f = footer.length();
    if (h + b + f > maxLength) {
        const int64_t excess = h + b + f - maxLength;
        // With parts of 10, 50 and 10 units and a limit of 60, the excess is 10 and the body keeps
        // 40, so header and footer survive whole. A body no longer than the excess is not
        // shortened here; CutTo then trims the joined text from its end, footer first.
        if (b > excess) body.truncate(static_cast<int32_t>(b - excess));
    }
    icu::UnicodeString comment(header);
    comment.append(body).append(footer);
    CutTo(comment, maxLength);
    return comment;
}

void FillWaypoint(dmGantry::Waypoint& waypoint, const CacheTypeTable& table,
                  const ItemFields& item) {
    const dmGantry::WaypointLimits* limits = waypoint.GetLimits();
    waypoint.SetLabel(CleanLabel(item.label, limits->GetMaxLabelLength()));
    waypoint.SetLatitude(item.latitude);
    waypoint.SetLongitude(item.longitude);
    if (item.geocache)
        waypoint.SetSymbol(limits->MapSymbol(GeocacheSymbol(table, item.type, item.found)));
    if (!limits->SupportsComment()) return;
    icu::UnicodeString header = StorableInLatin1(CleanedCopy(item.header));
    icu::UnicodeString body = StorableInLatin1(CleanedCopy(item.body));
    icu::UnicodeString footer = StorableInLatin1(CleanedCopy(item.footer));
    waypoint.SetComment(ComposeComment(header, body, footer, limits->GetMaxCommentLength()));
}

}  // namespace qxplugin
