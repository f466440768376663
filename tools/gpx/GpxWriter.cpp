#include "GpxWriter.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace qxlink {
namespace {

std::string Escape(const std::string& text, bool attribute) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += attribute ? "&quot;" : "\""; break;
        case '\r': out += "&#13;"; break;
        case '\n': out += attribute ? "&#10;" : "\n"; break;
        case '\t': out += attribute ? "&#9;" : "\t"; break;
        default:
            if (c >= 0x20) out += ch;  // other C0 controls are not XML 1.0 characters at all
            break;
        }
    }
    return out;
}

// A plain xsd:decimal (never an exponent) with at most `decimals` places, trailing zeros
// dropped. Nine places of a degree are finer than the receiver's 1e-8 radian (about 5.7e-7
// degrees), so no stored position is rounded away.
std::string Decimal(double value, int decimals) {
    if (!std::isfinite(value)) value = 0;
    // A double can need over 300 digits before the point; measure first, then write.
    const int length = std::snprintf(nullptr, 0, "%.*f", decimals, value);
    if (length <= 0) return "0";
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(&text[0], text.size(), "%.*f", decimals, value);
    text.resize(static_cast<std::size_t>(length));
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    if (text == "-0") text = "0";
    return text;
}

const int kDegreeDecimals = 9;
const int kElevationDecimals = 3;

}  // namespace

std::string SymbolName(int32_t symbol) {
    // The receiver's geocache symbols: 160 to 170 by cache type, 123 the one older receivers
    // show for every cache, 124 a found cache.
    if (symbol == 124) return "Geocache Found";
    if (symbol == 123 || (symbol >= 160 && symbol <= 170)) return "Geocache";
    return std::to_string(symbol);
}

std::string FormatXmlDateTime(double milliseconds) {
    if (!std::isfinite(milliseconds)) milliseconds = 0;
    double wholeMs = std::floor(milliseconds + 0.5);
    int64_t ms = static_cast<int64_t>(wholeMs);
    int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    int millis = static_cast<int>(ms - seconds * 1000);
    int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    int64_t secondOfDay = seconds - days * 86400;
    // Civil date from days since 1970-01-01, proleptic Gregorian.
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t year = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2) ++year;
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld",
                          static_cast<long long>(year), static_cast<long long>(month),
                          static_cast<long long>(day), static_cast<long long>(secondOfDay / 3600),
                          static_cast<long long>(secondOfDay / 60 % 60),
                          static_cast<long long>(secondOfDay % 60));
    std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (millis != 0) {
        std::snprintf(buffer, sizeof buffer, ".%03d", millis);
        text += buffer;
    }
    return text + "Z";
}

void WriteGpx(std::ostream& out, const std::vector<OutputWaypoint>& waypoints, const std::string& creator) {
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<gpx version=\"1.1\" creator=\"" << Escape(creator, true)
        << "\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n";
    for (const OutputWaypoint& w : waypoints) {
        out << "  <wpt lat=\"" << Decimal(w.latitude, kDegreeDecimals) << "\" lon=\""
            << Decimal(w.longitude, kDegreeDecimals) << "\">\n";
        if (w.elevation) out << "    <ele>" << Decimal(*w.elevation, kElevationDecimals) << "</ele>\n";
        if (w.time) out << "    <time>" << FormatXmlDateTime(*w.time) << "</time>\n";
        out << "    <name>" << Escape(w.name, false) << "</name>\n";
        if (!w.comment.empty()) out << "    <cmt>" << Escape(w.comment, false) << "</cmt>\n";
        if (!w.symbol.empty()) out << "    <sym>" << Escape(w.symbol, false) << "</sym>\n";
        out << "  </wpt>\n";
    }
    out << "</gpx>\n";
}

}  // namespace qxlink
