// Any byte string as a GPX file, then every waypoint read from it turned into what qxlink
// would send. A file is either refused as a whole with a message or read; every waypoint that
// is read has finite coordinates in range, and every one left out is explained in a sentence.
#include <cmath>
#include <string>

#include "FuzzTarget.h"
#include "GpxItems.h"
#include "GpxReader.h"

namespace {

bool IsSentence(const std::string& text) { return !text.empty() && text.back() == '.'; }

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
    // The time parser on its own, fed the raw text.
    if (size <= 64) {
        std::optional<double> time =
            qxlink::ParseXmlDateTime(std::string(reinterpret_cast<const char*>(data), size));
        QX_FUZZ_CHECK(!time || std::isfinite(*time), "A time was read that is not a number.");
    }
}
