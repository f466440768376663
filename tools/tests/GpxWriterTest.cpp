/*
 * Writes waypoints as GPX into a string or file and reads the result back, mostly with the
 * program's own ReadGpx and once by way of gpsbabel, so that writer and reader are checked against
 * each other. Exact text is compared where a round trip would hide a fault, as with exponents in
 * numbers. The values are chosen at the edges: limits of the coordinates, tiny and huge numbers,
 * times before 1970 and characters that XML must escape or cannot hold.
 */
#include "GpxWriter.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "GpxReader.h"

namespace qxlink {
namespace {

TEST(GpxWriter, WrittenGpxReadsBackToTheSameWaypoints) {
    // The four waypoints differ in which optional fields they set, so the round trip also shows
    // that an absent elevation or time comes back absent and not as zero.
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
    // The escape \x07 ends before "gone" because g is not a hexadecimal digit; a letter from a to
    // f there would become part of the number.
    written[2].comment = "bell\x07gone\ttab kept";
    written[2].symbol = "0";
    written.resize(4);
    written[3].name = "TINY";  // one receiver unit from the equator: shortest form has an exponent
    written[3].latitude = -5.729577951308232e-07;
    written[3].longitude = 1e-9;
    written[3].elevation = -0.0001;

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
        // Half a unit of the ninth decimal, the most that rounding to nine decimals can shift a
        // coordinate. The elevation below is allowed half a unit of the third decimal in the same
        // way.
        EXPECT_NEAR(r.latitude, w.latitude, 5e-10);
        EXPECT_NEAR(r.longitude, w.longitude, 5e-10);
        ASSERT_EQ(r.elevation.has_value(), w.elevation.has_value());
        if (w.elevation) {
            EXPECT_NEAR(*r.elevation, *w.elevation, 5e-4);
        }
        // Compared exactly: times keep their milliseconds, here 123, and two unset times count as
        // equal.
        EXPECT_EQ(r.time, w.time);
        EXPECT_EQ(r.cache, nullptr);
    }
    // The CR LF pairs must survive, although an XML parser turns a raw CR LF into a single line
    // feed.
    EXPECT_EQ(doc.waypoints[0].comment, written[0].comment);
    EXPECT_EQ(doc.waypoints[1].comment, "");
    // A control character XML cannot carry is left out rather than making the file unreadable.
    EXPECT_EQ(doc.waypoints[2].comment, "bellgone\ttab kept");
}

// Every number is an xsd:decimal as GPX 1.1 requires: no exponent, no "inf".
TEST(GpxWriter, NumbersArePlainDecimals) {
    std::vector<OutputWaypoint> written(1);
    written[0].name = "N";
    written[0].latitude = -5.729577951308232e-07;
    written[0].longitude = -179.99999999999;
    written[0].elevation = 1e-7;
    std::ostringstream out;
    WriteGpx(out, written, "t");
    // Nine decimals turn -5.7296e-07 into -0.000000573, and -179.99999999999 rounds to -180,
    // printed without trailing zeros. An elevation of 1e-7 disappears in rounding and is written
    // as a bare 0.
    EXPECT_THAT(out.str(), ::testing::HasSubstr("<wpt lat=\"-0.000000573\" lon=\"-180\">"));
    EXPECT_THAT(out.str(), ::testing::HasSubstr("<ele>0</ele>"));
}

// A file may say any elevation a double holds; written out again it keeps every digit (a
// fixed buffer once cut the text short and read past its end).
TEST(GpxWriter, HugeElevationIsWrittenWhole) {
    std::vector<OutputWaypoint> written(1);
    written[0].name = "EDGE";
    // Written without an exponent, this value has 77 digits before the decimal point.
    written[0].elevation = -3.3e76;
    std::ostringstream out;
    WriteGpx(out, written, "t");
    // Each str() call makes a temporary string that lives until ReadGpx has returned, so the
    // pointer stays valid during the call.
    const GpxDocument doc = ReadGpx(out.str().data(), out.str().size(), "huge.gpx");
    ASSERT_EQ(doc.waypoints.size(), 1u);
    ASSERT_TRUE(doc.waypoints[0].elevation.has_value());
    EXPECT_DOUBLE_EQ(*doc.waypoints[0].elevation, -3.3e76);
    EXPECT_THAT(out.str(), ::testing::Not(::testing::HasSubstr("e+")));
}

TEST(GpxWriter, SymbolsGetTheNamesGpxReadersUse) {
    struct Case {
        int32_t number;
        const char* name;
    } cases[] = {{160, "Geocache"}, {170, "Geocache"}, {123, "Geocache"}, {124, "Geocache Found"},
                 {171, "171"},      {0, "0"},          {18, "18"}};
    // Several numbers share one name, so the mapping cannot be reversed: 123, 160 and 170 all give
    // "Geocache". Numbers without a name come out as their decimal digits.
    for (const Case& c : cases) EXPECT_EQ(SymbolName(c.number), c.name) << c.number;
}

// An independent GPX reader (gpsbabel, when installed) reads what we write to the same
// waypoints: it rewrites the file as GPX 1.1, which ReadGpx then compares.
TEST(GpxWriter, GpsbabelReadsTheSameWaypoints) {
    if (std::system("command -v gpsbabel >/dev/null 2>&1") != 0) GTEST_SKIP() << "gpsbabel is not installed.";
    std::vector<OutputWaypoint> written(2);
    written[0].name = "Fish & <Chips>";
    written[0].comment = "a, \"b\"\r\nc";
    written[0].symbol = SymbolName(124);
    written[0].latitude = -5.729577951308232e-07;
    written[0].longitude = 179.999999999;
    written[0].elevation = -12.5;
    written[0].time = 1714566896000.0;
    written[1].name = "M\xC3\xBCnster";
    written[1].symbol = SymbolName(160);
    written[1].latitude = 51.961234567;
    written[1].longitude = 7.625432109;
    const std::string stem = ::testing::TempDir() + "gpsbabel_" + std::to_string(::getpid());
    {
        // The inner block closes the stream, so the whole file is on disk before gpsbabel opens
        // it.
        std::ofstream file(stem + ".gpx");
        WriteGpx(file, written, "qxlink test");
    }
    const std::string command = "gpsbabel -i gpx -f '" + stem + ".gpx' -o gpx,gpxver=1.1 -F '" + stem + "-back.gpx'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream back(stem + "-back.gpx");
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    std::string xml((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
    // Both files are removed before the comparison, so a failing check on the content leaves
    // nothing behind.
    std::remove((stem + ".gpx").c_str());
    std::remove((stem + "-back.gpx").c_str());

    GpxDocument doc = ReadGpx(xml.data(), xml.size(), "back.gpx");
    ASSERT_EQ(doc.waypoints.size(), written.size()) << xml;
    for (std::size_t i = 0; i < written.size(); ++i) {
        SCOPED_TRACE(written[i].name);
        EXPECT_EQ(doc.waypoints[i].name, written[i].name);
        EXPECT_EQ(doc.waypoints[i].symbol, written[i].symbol);
        EXPECT_NEAR(doc.waypoints[i].latitude, written[i].latitude, 5e-10);
        EXPECT_NEAR(doc.waypoints[i].longitude, written[i].longitude, 5e-10);
        EXPECT_EQ(doc.waypoints[i].elevation.has_value(), written[i].elevation.has_value());
        EXPECT_EQ(doc.waypoints[i].time, written[i].time);
    }
    EXPECT_EQ(doc.waypoints[0].comment, "a, \"b\"\nc");  // an XML reader folds CR LF
    // The found flag is not written as such; it comes back from the symbol "Geocache Found" that
    // SymbolName gave for 124.
    EXPECT_TRUE(doc.waypoints[0].found);
    EXPECT_DOUBLE_EQ(*doc.waypoints[0].elevation, -12.5);
}

TEST(GpxWriter, FormatsTimesInUtc) {
    // A whole second is written without a fraction, and otherwise three digits follow, so 250 ms
    // gives ".250". Negative times count back from 1970: -1000 ms is the last second of 1969.
    EXPECT_EQ(FormatXmlDateTime(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(FormatXmlDateTime(951825600000.0), "2000-02-29T12:00:00Z");
    EXPECT_EQ(FormatXmlDateTime(951825600250.0), "2000-02-29T12:00:00.250Z");
    EXPECT_EQ(FormatXmlDateTime(-1000.0), "1969-12-31T23:59:59Z");
}

}  // namespace
}  // namespace qxlink
