#include "GpxWriter.h"

#include <sstream>

#include <gtest/gtest.h>

#include "GpxReader.h"

namespace qxlink {
namespace {

TEST(GpxWriter, WrittenGpxReadsBackToTheSameWaypoints) {
    std::vector<OutputWaypoint> written(3);
    written[0].name = "GC10001";
    written[0].comment = "\r\n\r\nFish & Chips <3\r\nby M\xC3\xBCller \"Q\"\r\n";
    written[0].symbol = "160";
    written[0].latitude = 48.137154;
    written[0].longitude = -11.576124;
    written[0].elevation = 519.25;
    written[0].time = 1685606400123.0;
    written[1].name = "EDGE";
    written[1].latitude = -90;
    written[1].longitude = 180;
    written[1].time = -86400000.0;  // before the epoch
    written[2].name = "TAB\tX";
    written[2].comment = "bell\x07gone\ttab kept";
    written[2].symbol = "0";

    std::ostringstream out;
    WriteGpx(out, written, "qxlink test");
    std::string xml = out.str();
    GpxDocument doc = ReadGpx(xml.data(), xml.size(), "written.gpx");

    EXPECT_EQ(doc.version, "1.1");
    ASSERT_EQ(doc.waypoints.size(), written.size()) << xml;
    for (std::size_t i = 0; i < written.size(); ++i) {
        const GpxWaypoint& r = doc.waypoints[i];
        const OutputWaypoint& w = written[i];
        SCOPED_TRACE(w.name);
        EXPECT_EQ(r.name, w.name);
        EXPECT_EQ(r.symbol, w.symbol);
        EXPECT_EQ(r.latitude, w.latitude);
        EXPECT_EQ(r.longitude, w.longitude);
        EXPECT_EQ(r.elevation, w.elevation);
        EXPECT_EQ(r.time, w.time);
        EXPECT_EQ(r.cache, nullptr);
    }
    EXPECT_EQ(doc.waypoints[0].comment, written[0].comment);
    EXPECT_EQ(doc.waypoints[1].comment, "");
    // A control character XML cannot carry is left out rather than making the file unreadable.
    EXPECT_EQ(doc.waypoints[2].comment, "bellgone\ttab kept");
}

TEST(GpxWriter, FormatsTimesInUtc) {
    EXPECT_EQ(FormatXmlDateTime(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(FormatXmlDateTime(951825600000.0), "2000-02-29T12:00:00Z");
    EXPECT_EQ(FormatXmlDateTime(951825600250.0), "2000-02-29T12:00:00.250Z");
    EXPECT_EQ(FormatXmlDateTime(-1000.0), "1969-12-31T23:59:59Z");
}

}  // namespace
}  // namespace qxlink
