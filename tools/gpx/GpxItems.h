// Turns GPX waypoints into the arguments of the plugin core's AddGeocache and AddWaypoint calls,
// the same arguments a geocaching page would pass. Description HTML is passed on as HTML so the
// core cleans it; plain text is escaped so the core's HTML cleaning gives the text back unchanged.
#ifndef QX_TOOLS_GPX_ITEMS_H
#define QX_TOOLS_GPX_ITEMS_H

#include <string>
#include <vector>

#include <unicode/unistr.h>

#include "GpxReader.h"

namespace qxlink {

enum class LabelChoice { Code, Name };

struct SendItem {
    enum Kind { Geocache, Waypoint };
    Kind kind = Waypoint;
    std::string file;
    int line = 0;
    std::string name;       // the wpt name as written, to tell the user which item it was
    icu::UnicodeString id;  // the GC code for geocaches, empty for waypoints
    icu::UnicodeString label;
    double latitude = 0;
    double longitude = 0;
    icu::UnicodeString type;    // geocaches only
    icu::UnicodeString header;  // geocaches only
    icu::UnicodeString body;    // the comment of a plain waypoint
    icu::UnicodeString footer;  // geocaches only
    int found = 0;
    bool hasElevation = false;  // the file gives one; the core takes none, so it is not sent
    std::string labelNote;  // why the label differs from what the file gives, when it does
};

SendItem MakeSendItem(const GpxWaypoint& waypoint, const std::string& file, LabelChoice label);

// Plain text as HTML: & < > escaped, line breaks made CR LF.
icu::UnicodeString PlainTextAsHtml(const std::string& utf8);

}  // namespace qxlink

#endif
