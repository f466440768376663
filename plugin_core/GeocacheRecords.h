// How a page's waypoint or geocache fills the waypoint a receiver created: label cleaned and cut,
// position, symbol from the cache type or found flag, and the comment composed from the
// description parts within the receiver's limits. Runs on the page's thread.
#ifndef QX_PLUGIN_CORE_GEOCACHE_RECORDS_H
#define QX_PLUGIN_CORE_GEOCACHE_RECORDS_H

#include <utility>
#include <vector>

#include <unicode/unistr.h>

#include "dmGantry/Waypoint.h"

namespace qxplugin {

typedef std::vector<std::pair<icu::UnicodeString, int> > CacheTypeTable;

const int kUnknownCacheSymbol = 162;
const int kFoundCacheSymbol = 124;

// The cache types the plugin knows, in the order they are matched.
CacheTypeTable MakeCacheTypeTable();

// The plugin's symbol number for a geocache (before the receiver's translation).
int GeocacheSymbol(const CacheTypeTable& table, const icu::UnicodeString& type, int found);

// CleanMarkup, keeping whatever a failing cleaning step left.
icu::UnicodeString CleanedCopy(const icu::UnicodeString& text);

// The cleaned label, made storable in ISO-8859-1, cut to one below the limit when it reaches the
// limit.
icu::UnicodeString CleanLabel(const icu::UnicodeString& label, int32_t maxLength);

// Header, body and footer (already cleaned) joined within `maxLength`: the body gives up the
// excess first, then the joined text is cut from the end.
icu::UnicodeString ComposeComment(icu::UnicodeString header, icu::UnicodeString body,
                                  const icu::UnicodeString& footer, int32_t maxLength);

struct ItemFields {
    bool geocache = false;
    icu::UnicodeString label;
    double latitude = 0;
    double longitude = 0;
    icu::UnicodeString type;
    icu::UnicodeString header;
    icu::UnicodeString body;
    icu::UnicodeString footer;
    int found = 0;
};

// Fills `waypoint` in the order SetLabel, SetLatitude, SetLongitude, SetSymbol (geocaches),
// SetComment (when comments are supported; otherwise the parts are not even cleaned). Each
// text is cleaned, then made storable in ISO-8859-1, then cut.
// The setters' exceptions pass through.
void FillWaypoint(dmGantry::Waypoint& waypoint, const CacheTypeTable& table,
                  const ItemFields& item);

}  // namespace qxplugin

#endif
