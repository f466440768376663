// Writes waypoints as a GPX 1.1 document that ReadGpx and other GPX readers read back to the same
// values: coordinates as plain decimals of nine places, carriage returns as character references (XML readers would fold a
// literal CR LF into LF), and characters XML 1.0 cannot carry left out.
#ifndef QX_TOOLS_GPX_WRITER_H
#define QX_TOOLS_GPX_WRITER_H

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qxlink {

struct OutputWaypoint {
    std::string name;     // UTF-8
    std::string comment;  // UTF-8
    std::string symbol;   // the <sym> text: SymbolName of the receiver's number
    double latitude = 0;
    double longitude = 0;
    std::optional<double> elevation;
    std::optional<double> time;  // milliseconds since the epoch, UTC
};

// The name GPX readers use for a receiver's symbol number ("Geocache", "Geocache Found"), or
// the number itself as text where there is none.
std::string SymbolName(int32_t symbol);

void WriteGpx(std::ostream& out, const std::vector<OutputWaypoint>& waypoints, const std::string& creator);

// Milliseconds since the epoch as xsd:dateTime in UTC ("2024-05-01T12:34:56Z", with ".mmm" when
// the milliseconds are not zero).
std::string FormatXmlDateTime(double millisecondsSinceEpoch);

}  // namespace qxlink

#endif
