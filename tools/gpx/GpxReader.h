// Reads the waypoints of a GPX 1.0 or 1.1 file, with the Groundspeak cache extension in any of
// its namespaces (1/0, 1/0/1, 1/0/2, 1/1, 1/2), as geocaching pocket queries write it. Pure
// parsing: no device, no ICU cleaning, no global state, so any byte string can be fed to
// ReadGpx. Time and memory grow linearly with the file: the document element's children are
// parsed a batch at a time, so memory stays near the file's size.
//
// A document that is not well-formed XML, not GPX, or not valid UTF-8 where it says (or, by
// saying nothing, means) UTF-8, throws GpxError naming the file, line and column; nothing of it
// is returned. A waypoint that cannot be used (no coordinates, coordinates
// out of range) is left out and described in GpxDocument::problems.
#ifndef QX_TOOLS_GPX_READER_H
#define QX_TOOLS_GPX_READER_H

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qxlink {

class GpxError : public std::runtime_error {
public:
    explicit GpxError(const std::string& message) : std::runtime_error(message) {}
};

// Texts are UTF-8 as they stand in the file, with XML escapes resolved.
struct GeocacheInfo {
    std::string name;
    std::string owner;  // owner, or placed_by when the file has no owner
    std::string type;
    std::string container;
    std::string difficulty;
    std::string terrain;
    std::string shortDescription;
    bool shortDescriptionIsHtml = false;
    std::string longDescription;
    bool longDescriptionIsHtml = false;
    std::string encodedHints;
};

struct GpxWaypoint {
    int line = 0;  // line of the wpt element
    std::string name;
    std::string comment;      // cmt
    std::string description;  // desc
    std::string symbol;       // sym
    double latitude = 0;
    double longitude = 0;
    std::optional<double> elevation;
    std::optional<double> time;  // milliseconds since 1970-01-01T00:00:00Z
    bool found = false;          // sym "Geocache Found"
    std::shared_ptr<GeocacheInfo> cache;  // empty for a plain waypoint
};

struct GpxDocument {
    std::string version;  // "1.0" or "1.1"; empty when the file names neither
    // A deque, so that a reader of a large file can let go of each waypoint once it has used
    // it (pop_front frees as it goes) instead of holding the whole file until the last one.
    std::deque<GpxWaypoint> waypoints;
    std::vector<std::string> problems;  // one sentence per waypoint left out
};

// displayName names the source in every message (normally the path as the user gave it).
GpxDocument ReadGpx(const char* data, std::size_t size, const std::string& displayName);

// The same, using up `text` as the parser's storage instead of copying it.
GpxDocument ReadGpxText(std::string&& text, const std::string& displayName);

// xsd:dateTime ("2024-05-01T12:34:56Z", fractions and offsets allowed) to milliseconds since the
// epoch in UTC; nothing when the text is not such a time.
std::optional<double> ParseXmlDateTime(const std::string& text);

}  // namespace qxlink

#endif
