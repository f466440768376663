// Any byte string as a GPX file, then every waypoint read from it turned into what qxlink
// would send. A file is either refused as a whole with a message or read; every waypoint that
// is read has finite coordinates in range, and every one left out is explained in a sentence.
// What was read, written out as GPX again, must read back to the same waypoints: a reader or
// writer that changes a value (a sign, a digit, a character) shows as a difference.
#include <cmath>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzTarget.h"
#include "GpxItems.h"
#include "GpxReader.h"
#include "GpxWriter.h"

namespace {

bool IsSentence(const std::string& text) { return !text.empty() && text.back() == '.'; }

// Equal, or as close as the writer's precision allows: 1e-7 degree keeps the receiver's
// resolution (1e-8 radian is about 5.7e-7 degree), a millimetre of elevation, a millisecond.
bool Close(double a, double b, double tolerance) { return a == b || std::fabs(a - b) <= tolerance; }
bool Close(const std::optional<double>& a, const std::optional<double>& b, double tolerance) {
    return a.has_value() == b.has_value() && (!a || Close(*a, *b, tolerance));
}

// What the writer can put into XML 1.0: every control character but tab, line feed and
// carriage return goes (the reader is lenient enough to take them from a file that has them).
std::string XmlCarried(const std::string& text) {
    std::string out;
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r') out += c;
    return out;
}

// Names and symbols are read without the XML white space around them.
std::string Trimmed(const std::string& text) {
    const char* space = " \t\n\r";
    const std::size_t begin = text.find_first_not_of(space);
    if (begin == std::string::npos) return std::string();
    return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

void CheckRoundTrip(const std::deque<qxlink::GpxWaypoint>& read) {
    std::vector<qxlink::OutputWaypoint> written;
    for (const qxlink::GpxWaypoint& w : read) {
        qxlink::OutputWaypoint out;
        out.name = w.name;
        out.comment = w.comment;
        out.symbol = w.symbol;
        out.latitude = w.latitude;
        out.longitude = w.longitude;
        out.elevation = w.elevation;
        out.time = w.time;
        written.push_back(out);
    }
    std::ostringstream text;
    qxlink::WriteGpx(text, written, "fuzz");
    const std::string xml = text.str();
    qxlink::GpxDocument again;
    try {
        again = qxlink::ReadGpx(xml.data(), xml.size(), "written.gpx");
    } catch (const qxlink::GpxError&) {
        QX_FUZZ_CHECK(false, "GPX written from what was read could not be read back.");
    }
    QX_FUZZ_CHECK(again.problems.empty() && again.waypoints.size() == written.size(),
                  "GPX written from what was read did not read back to as many waypoints.");
    for (std::size_t i = 0; i < written.size(); ++i) {
        const qxlink::OutputWaypoint& w = written[i];
        const qxlink::GpxWaypoint& r = again.waypoints[i];
        QX_FUZZ_CHECK(Close(r.latitude, w.latitude, 1e-7) && Close(r.longitude, w.longitude, 1e-7),
                      "A waypoint's coordinates changed from reading to writing and reading back.");
        QX_FUZZ_CHECK(Close(r.elevation, w.elevation, 1e-3),
                      "A waypoint's elevation changed from reading to writing and reading back.");
        QX_FUZZ_CHECK(Close(r.time, w.time, 1.0),
                      "A waypoint's time changed from reading to writing and reading back.");
        QX_FUZZ_CHECK(r.name == Trimmed(XmlCarried(w.name)) && r.comment == XmlCarried(w.comment) &&
                          r.symbol == Trimmed(XmlCarried(w.symbol)),
                      "A waypoint's texts changed from reading to writing and reading back.");
    }
}

}  // namespace

QX_FUZZ_TARGET(gpx_reader) {
    qxlink::GpxDocument document;
    try {
        document = qxlink::ReadGpx(reinterpret_cast<const char*>(data), size, "fuzz.gpx");
    } catch (const qxlink::GpxError& error) {
        QX_FUZZ_CHECK(IsSentence(error.what()), "A GPX file was refused without a whole sentence.");
        return;
    }
    QX_FUZZ_CHECK(document.version.empty() || document.version == "1.0" || document.version == "1.1",
                  "A GPX version other than 1.0 and 1.1 was reported.");
    for (const std::string& problem : document.problems)
        QX_FUZZ_CHECK(IsSentence(problem), "A waypoint was left out without a whole sentence.");
    for (const qxlink::GpxWaypoint& waypoint : document.waypoints) {
        QX_FUZZ_CHECK(std::isfinite(waypoint.latitude) && waypoint.latitude >= -90 &&
                          waypoint.latitude <= 90,
                      "A waypoint was read with its latitude out of range.");
        QX_FUZZ_CHECK(std::isfinite(waypoint.longitude) && waypoint.longitude >= -180 &&
                          waypoint.longitude <= 180,
                      "A waypoint was read with its longitude out of range.");
        QX_FUZZ_CHECK(!waypoint.elevation || std::isfinite(*waypoint.elevation),
                      "A waypoint was read with an elevation that is not a number.");
        QX_FUZZ_CHECK(!waypoint.time || std::isfinite(*waypoint.time),
                      "A waypoint was read with a time that is not a number.");
        QX_FUZZ_CHECK(waypoint.line >= 1, "A waypoint was read without the line it stands on.");
        for (qxlink::LabelChoice choice : {qxlink::LabelChoice::Code, qxlink::LabelChoice::Name}) {
            qxlink::SendItem item = qxlink::MakeSendItem(waypoint, "fuzz.gpx", choice);
            QX_FUZZ_CHECK(item.latitude == waypoint.latitude && item.longitude == waypoint.longitude,
                          "A waypoint's coordinates changed on the way to the send arguments.");
            QX_FUZZ_CHECK(item.kind == (waypoint.cache ? qxlink::SendItem::Geocache
                                                       : qxlink::SendItem::Waypoint),
                          "A waypoint was sent as the wrong kind of item.");
        }
    }
    CheckRoundTrip(document.waypoints);

    // The time parser on its own, fed the raw text.
    if (size <= 64) {
        std::optional<double> time =
            qxlink::ParseXmlDateTime(std::string(reinterpret_cast<const char*>(data), size));
        QX_FUZZ_CHECK(!time || std::isfinite(*time), "A time was read that is not a number.");
    }
}
