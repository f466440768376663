#include "GpxWriter.h"

#include <charconv>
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

std::string Number(double value) {
    char buffer[64];
    std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, r.ptr);
}

}  // namespace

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
        out << "  <wpt lat=\"" << Number(w.latitude) << "\" lon=\"" << Number(w.longitude) << "\">\n";
        if (w.elevation) out << "    <ele>" << Number(*w.elevation) << "</ele>\n";
        if (w.time) out << "    <time>" << FormatXmlDateTime(*w.time) << "</time>\n";
        out << "    <name>" << Escape(w.name, false) << "</name>\n";
        if (!w.comment.empty()) out << "    <cmt>" << Escape(w.comment, false) << "</cmt>\n";
        if (!w.symbol.empty()) out << "    <sym>" << Escape(w.symbol, false) << "</sym>\n";
        out << "  </wpt>\n";
    }
    out << "</gpx>\n";
}

}  // namespace qxlink
