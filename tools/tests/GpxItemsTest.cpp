/*
 * Runs MakeSendItem over waypoints that ReadGpx parses from one embedded GPX text and compares
 * each resulting SendItem, field by field, with the exact text expected. The fixture parses the
 * text afresh for each test, so the tests share no state. Its three waypoints are a found geocache
 * with HTML descriptions, an unfound one with plain text, and a waypoint without a cache element.
 * Expected strings are UTF-8 with CR LF line ends, which the bare line feeds of the source must
 * have become.
 */
#include "GpxItems.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qxlink {
namespace {

std::string Utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Texts here are escaped once for XML, so "&lt;p&gt;" reaches the reader as "<p>" and "&amp;amp;"
// as "&amp;". Adding or removing a line moves the third waypoint, whose line number a test checks.
const char* const kFixture = R"(<?xml version="1.0" encoding="UTF-8"?>
<gpx version="1.1" xmlns="http://www.topografix.com/GPX/1/1">
  <wpt lat="48.1" lon="11.5">
    <name>GC10001</name>
    <sym>Geocache Found</sym>
    <extensions>
      <groundspeak:cache xmlns:groundspeak="http://www.groundspeak.com/cache/1/0/1">
        <groundspeak:name>Fish &amp; Chips &lt;3</groundspeak:name>
        <groundspeak:owner>M&#252;ller</groundspeak:owner>
        <groundspeak:type>Traditional Cache</groundspeak:type>
        <groundspeak:container>Micro</groundspeak:container>
        <groundspeak:difficulty>2.5</groundspeak:difficulty>
        <groundspeak:terrain>1</groundspeak:terrain>
        <groundspeak:short_description html="True">&lt;p&gt;Short &amp;amp; sweet&lt;/p&gt;</groundspeak:short_description>
        <groundspeak:long_description html="True">&lt;p&gt;LONG_PLACEHOLDER&lt;/p&gt;</groundspeak:long_description>
        <groundspeak:encoded_hints>Look &lt;under&gt; it
second line</groundspeak:encoded_hints>
      </groundspeak:cache>
    </extensions>
  </wpt>
  <wpt lat="48.2" lon="11.6">
    <name>GC10002</name>
    <sym>Geocache</sym>
    <extensions>
      <groundspeak:cache xmlns:groundspeak="http://www.groundspeak.com/cache/1/0">
        <groundspeak:name>Quiet</groundspeak:name>
        <groundspeak:type>Wherigo Cache</groundspeak:type>
        <groundspeak:long_description html="False">a &lt; b
c</groundspeak:long_description>
      </groundspeak:cache>
    </extensions>
  </wpt>
  <wpt lat="48.3" lon="11.7">
    <name>Parking &lt;north&gt;</name>
    <cmt>Gate closes at 20:00</cmt>
    <desc>Parking</desc>
    <sym>Geocache Found</sym>
  </wpt>
</gpx>
)";

class GpxItemsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string xml = kFixture;
        longText_ = std::string(900, 'x');
        // 16 is the length of LONG_PLACEHOLDER, so the whole marker gives way to 900 letters.
        xml.replace(xml.find("LONG_PLACEHOLDER"), 16, longText_);
        doc_ = ReadGpx(xml.data(), xml.size(), "fixture.gpx");
        // A fatal failure in SetUp keeps the test body from running, which is what lets the tests
        // index waypoints 0 to 2 without a check.
        ASSERT_EQ(doc_.waypoints.size(), 3u);
    }
    GpxDocument doc_;
    std::string longText_;
};

TEST_F(GpxItemsTest, FoundGeocacheBecomesAddGeocacheArguments) {
    SendItem item = MakeSendItem(doc_.waypoints[0], "fixture.gpx", LabelChoice::Code);
    EXPECT_EQ(item.kind, SendItem::Geocache);
    EXPECT_EQ(Utf8(item.id), "GC10001");
    EXPECT_EQ(Utf8(item.label), "GC10001");
    EXPECT_EQ(Utf8(item.type), "Traditional Cache");
    EXPECT_EQ(item.found, 1);
    EXPECT_DOUBLE_EQ(item.latitude, 48.1);
    EXPECT_DOUBLE_EQ(item.longitude, 11.5);
    // Plain texts are escaped so the core's HTML cleaning gives them back as written.
    EXPECT_EQ(Utf8(item.header),
              "Fish &amp; Chips &lt;3\r\nby M\xC3\xBCller\r\nD/T: 2.5/1\r\nSize: Micro\r\n");
    // HTML stays HTML, short description before the long one; the long one is not shortened here.
    EXPECT_EQ(Utf8(item.body), "<p>Short &amp; sweet</p>\r\n\r\n<p>" + longText_ + "</p>");
    // The hint is plain text: its angle brackets are escaped again after parsing, and its line
    // feed becomes CR LF.
    EXPECT_EQ(Utf8(item.footer), "\r\nHint: Look &lt;under&gt; it\r\nsecond line");
}

TEST_F(GpxItemsTest, LabelByNameUsesEscapedCacheName) {
    SendItem item = MakeSendItem(doc_.waypoints[0], "fixture.gpx", LabelChoice::Name);
    EXPECT_EQ(Utf8(item.label), "Fish &amp; Chips &lt;3");
    EXPECT_EQ(Utf8(item.id), "GC10001");
}

TEST_F(GpxItemsTest, UnfoundGeocacheWithPlainDescriptionAndNoHints) {
    SendItem item = MakeSendItem(doc_.waypoints[1], "fixture.gpx", LabelChoice::Code);
    EXPECT_EQ(item.kind, SendItem::Geocache);
    EXPECT_EQ(item.found, 0);
    EXPECT_EQ(Utf8(item.type), "Wherigo Cache");
    // This cache has no owner, ratings or container, and the header then leaves those lines out
    // instead of printing empty ones.
    EXPECT_EQ(Utf8(item.header), "Quiet\r\n");
    EXPECT_EQ(Utf8(item.body), "a &lt; b\r\nc");
    EXPECT_TRUE(item.footer.isEmpty());
}

TEST_F(GpxItemsTest, PlainWaypointBecomesAddWaypointArguments) {
    SendItem item = MakeSendItem(doc_.waypoints[2], "fixture.gpx", LabelChoice::Name);
    // The symbol of this waypoint is "Geocache Found", yet the missing cache element decides the
    // kind.
    EXPECT_EQ(item.kind, SendItem::Waypoint);
    EXPECT_TRUE(item.id.isEmpty());
    EXPECT_EQ(Utf8(item.label), "Parking &lt;north&gt;");
    EXPECT_EQ(Utf8(item.body), "Parking\r\nGate closes at 20:00");
    EXPECT_TRUE(item.header.isEmpty());
    EXPECT_TRUE(item.footer.isEmpty());
    EXPECT_TRUE(item.type.isEmpty());
    EXPECT_EQ(item.line, 33);
}

}  // namespace
}  // namespace qxlink
