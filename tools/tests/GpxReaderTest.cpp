/*
 * Checks how GPX text becomes waypoints, and how input that cannot be used is reported. Most tests
 * hand text to the reader through two small helpers, one returning the document and one the error
 * sentence; the rest go through files, archives, standard input or bytes in memory. A fault in the
 * document as a whole raises GpxError with an exact position, while a waypoint with unusable
 * coordinates is skipped and noted in the document's problems. Expected line and column numbers
 * are counted from the literals, so editing a literal can shift them.
 */
#include "GpxReader.h"
#include "GpxSource.h"

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace qxlink {
namespace {

using ::testing::HasSubstr;

// The name given here is the one that error messages and problems quote, which is why the expected
// sentences below speak of test.gpx.
GpxDocument Read(const std::string& xml) { return ReadGpx(xml.data(), xml.size(), "test.gpx"); }

// Returns the message of the GpxError that reading raises. If nothing is raised the result is a
// fixed phrase, so a comparison with an expected message fails and shows why. Exceptions of other
// types pass through to the test framework.
std::string ErrorOf(const std::string& xml) {
    try {
        Read(xml);
    } catch (const GpxError& e) {
        return e.what();
    }
    return "no error";
}

const char* const kGpx10 = R"(<?xml version="1.0" encoding="utf-8"?>
<gpx xmlns="http://www.topografix.com/GPX/1/0" version="1.0" creator="test">
  <wpt lat="52.51234" lon="13.40001">
    <time>2023-06-01T08:00:00Z</time>
    <name>GC7X1AB</name>
    <desc>Am Weiher by Rotkehlchen, Traditional Cache (1.5/2)</desc>
    <sym>Geocache Found</sym>
    <groundspeak:cache id="1" xmlns:groundspeak="http://www.groundspeak.com/cache/1/0">
      <groundspeak:name>Am Weiher</groundspeak:name>
      <groundspeak:placed_by>Rotkehlchen</groundspeak:placed_by>
      <groundspeak:type>Traditional Cache</groundspeak:type>
      <groundspeak:container>Small</groundspeak:container>
      <groundspeak:difficulty>1.5</groundspeak:difficulty>
      <groundspeak:terrain>2</groundspeak:terrain>
      <groundspeak:short_description html="True">&lt;b&gt;Short&lt;/b&gt;</groundspeak:short_description>
      <groundspeak:long_description html="False"><![CDATA[Long & plain]]></groundspeak:long_description>
      <groundspeak:encoded_hints>Under the root</groundspeak:encoded_hints>
    </groundspeak:cache>
  </wpt>
</gpx>
)";

const char* const kGpx11 = R"(<?xml version="1.0" encoding="UTF-8"?>
<gpx version="1.1" creator="test" xmlns="http://www.topografix.com/GPX/1/1"
     xmlns:gs="http://www.groundspeak.com/cache/1/0/1">
  <wpt lat="-33.5" lon="-70.25">
    <ele>512.5</ele>
    <name>GC1234</name>
    <sym>Geocache</sym>
    <extensions>
      <gs:cache id="2">
        <gs:name>Mirador</gs:name>
        <gs:owner>Cóndor</gs:owner>
        <gs:type>Multi-cache</gs:type>
      </gs:cache>
    </extensions>
  </wpt>
  <wpt lat="10" lon="20">
    <name>PK1234</name>
    <cmt>Park here</cmt>
    <desc>Parking</desc>
    <extensions><other:cache xmlns:other="urn:not-groundspeak"/></extensions>
  </wpt>
  <rte><rtept lat="1" lon="1"><name>not a waypoint</name></rtept></rte>
</gpx>
)";

TEST(GpxReader, ReadsGpx10CacheDirectlyInsideWaypoint) {
    GpxDocument doc = Read(kGpx10);
    EXPECT_EQ(doc.version, "1.0");
    ASSERT_EQ(doc.waypoints.size(), 1u);
    const GpxWaypoint& w = doc.waypoints[0];
    EXPECT_EQ(w.name, "GC7X1AB");
    EXPECT_EQ(w.line, 3);
    EXPECT_DOUBLE_EQ(w.latitude, 52.51234);
    EXPECT_DOUBLE_EQ(w.longitude, 13.40001);
    // Derived from the symbol Geocache Found. The GPX 1.1 sample has the symbol Geocache, and
    // there the flag must be false.
    EXPECT_TRUE(w.found);
    ASSERT_TRUE(w.time.has_value());
    // Times are milliseconds since 1970 in UTC: 1685606400 seconds is 1 June 2023, 08:00.
    EXPECT_DOUBLE_EQ(*w.time, 1685606400000.0);
    // Ends the test when the cache is missing, because the lines below dereference the pointer.
    ASSERT_NE(w.cache, nullptr);
    EXPECT_EQ(w.cache->name, "Am Weiher");
    EXPECT_EQ(w.cache->owner, "Rotkehlchen");  // placed_by stands in for a missing owner
    EXPECT_EQ(w.cache->type, "Traditional Cache");
    EXPECT_EQ(w.cache->container, "Small");
    // Ratings are kept as the text of the file, not converted to numbers.
    EXPECT_EQ(w.cache->difficulty, "1.5");
    EXPECT_EQ(w.cache->terrain, "2");
    // The escapes are undone exactly once, which yields markup, and the flag records that it is to
    // be treated as HTML. In the long description a bare ampersand inside CDATA stays as it is and
    // the flag is false.
    EXPECT_EQ(w.cache->shortDescription, "<b>Short</b>");
    EXPECT_TRUE(w.cache->shortDescriptionIsHtml);
    EXPECT_EQ(w.cache->longDescription, "Long & plain");
    EXPECT_FALSE(w.cache->longDescriptionIsHtml);
    EXPECT_EQ(w.cache->encodedHints, "Under the root");
}

TEST(GpxReader, ReadsGpx11CacheInsideExtensionsAndIgnoresOtherNamespaces) {
    GpxDocument doc = Read(kGpx11);
    EXPECT_EQ(doc.version, "1.1");
    ASSERT_EQ(doc.waypoints.size(), 2u);  // the route point is not a wpt
    const GpxWaypoint& cache = doc.waypoints[0];
    EXPECT_FALSE(cache.found);
    ASSERT_TRUE(cache.elevation.has_value());
    EXPECT_DOUBLE_EQ(*cache.elevation, 512.5);
    ASSERT_NE(cache.cache, nullptr);
    EXPECT_EQ(cache.cache->owner, "Cóndor");
    EXPECT_EQ(cache.cache->type, "Multi-cache");
    const GpxWaypoint& parking = doc.waypoints[1];
    // The element is called cache as well, but its namespace is not Groundspeak's, so the waypoint
    // is read as a plain one.
    EXPECT_EQ(parking.cache, nullptr);
    EXPECT_EQ(parking.comment, "Park here");
    EXPECT_EQ(parking.description, "Parking");
    // Foreign elements and routes are passed over silently; they are not worth a message to the
    // user.
    EXPECT_TRUE(doc.problems.empty());
}

TEST(GpxReader, ConvertsDeclaredLatin1ToUtf8) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
        "<gpx xmlns=\"http://www.topografix.com/GPX/1/0\"><wpt lat=\"1\" lon=\"2\"><name>Caf\xE9</name></wpt></gpx>";
    // The byte E9 is a valid Latin-1 character and the declaration says so; it becomes the two
    // bytes C3 A9. Without the declaration the same byte would be refused, as a later test shows.
    GpxDocument doc = Read(xml);
    ASSERT_EQ(doc.waypoints.size(), 1u);
    EXPECT_EQ(doc.waypoints[0].name, "Caf\xC3\xA9");
}

TEST(GpxReader, MalformedXmlNamesFileLineAndColumn) {
    // Positions point at the spot where parsing fails. In the first case two spaces and the two
    // characters of the closing tag's start precede the wrong name, hence column 5. In the third,
    // the unquoted 1 is the fifteenth character of its line.
    struct Case {
        const char* xml;
        const char* position;
    } cases[] = {
        {"<gpx>\n  <wpt lat=\"1\" lon=\"2\">\n  </wtp>\n</gpx>", "line 3, column 5"},
        {"<gpx>\n<wpt lat=\"1\" lon=\"2\"><name>a</name>", "line 2, column 35"},
        {"<gpx><wpt lat=1 lon=\"2\"/></gpx>", "line 1, column 15"},
        {"", "line 1, column 1"},
        {"\xEF\xBB\xBFnot xml at all", "line 1, column"},
        {"<gpx><name>\xC3\xA9\xC3\xA9<</name></gpx>", "line 1, column 15"},  // columns count characters
        // Escapes count as written: both place the fault at the same column.
        {"<gpx><name>aaaaaaaaaaaa</name><name x=\"aaaaaa\"></nam></gpx>", "line 1, column 50"},
        {"<gpx><name>&#233;&#xE9;</name><name x=\"&#233;\"></nam></gpx>", "line 1, column 50"},
    };
    for (const Case& c : cases) {
        std::string message = ErrorOf(c.xml);
        EXPECT_THAT(message, HasSubstr("\"test.gpx\" is not well-formed XML")) << c.xml;
        // The case with two accented letters tells characters from bytes: eleven characters of
        // markup, two letters and one angle bracket put the second bracket at column 15, while
        // counting bytes would give 17.
        EXPECT_THAT(message, HasSubstr(c.position)) << message;
        EXPECT_EQ(message.back(), '.');
    }
}

TEST(GpxReader, NonGpxDocumentIsRefusedWithItsPosition) {
    // Three different refusals are told apart: another root element, a gpx element in an unrelated
    // namespace, and a GPX namespace of a version that is not read. The last one lists the two
    // versions that are.
    EXPECT_EQ(ErrorOf("<?xml version=\"1.0\"?>\n<kml><Placemark/></kml>"),
              "The file \"test.gpx\" is not a GPX file: its document element <kml> at line 2, column 1 "
              "is not <gpx>.");
    EXPECT_THAT(ErrorOf("<gpx xmlns=\"urn:something-else\"/>"),
                HasSubstr("in the namespace \"urn:something-else\""));
    EXPECT_EQ(ErrorOf("<gpx xmlns=\"http://www.topografix.com/GPX/1/2\" version=\"1.2\"/>"),
              "The file \"test.gpx\" is not GPX 1.0 or 1.1: its document element <gpx> at line 1, column 1 "
              "is in the namespace \"http://www.topografix.com/GPX/1/2\", and only "
              "\"http://www.topografix.com/GPX/1/0\" and \"http://www.topografix.com/GPX/1/1\" are read.");
}

TEST(GpxReader, AcceptsEveryGroundspeakCacheNamespace) {
    // These are the endings of the namespace address. All five must lead to the same fields,
    // whichever version of the cache format a file uses.
    for (const char* version : {"1/0", "1/0/1", "1/0/2", "1/1", "1/2"}) {
        std::string xml = std::string("<gpx xmlns=\"http://www.topografix.com/GPX/1/0\">\n") +
                          "<wpt lat=\"1\" lon=\"2\"><name>GC1</name>" +
                          "<groundspeak:cache xmlns:groundspeak=\"http://www.groundspeak.com/cache/" + version +
                          "\"><groundspeak:type>Earthcache</groundspeak:type>" +
                          "<groundspeak:encoded_hints>up</groundspeak:encoded_hints></groundspeak:cache></wpt></gpx>";
        GpxDocument doc = Read(xml);
        ASSERT_EQ(doc.waypoints.size(), 1u) << version;
        ASSERT_NE(doc.waypoints[0].cache, nullptr) << version;
        EXPECT_EQ(doc.waypoints[0].cache->type, "Earthcache") << version;
        EXPECT_EQ(doc.waypoints[0].cache->encodedHints, "up") << version;
    }
    // An ending outside the list is not taken for a cache, even though the address begins the same
    // way. The waypoint itself is still read, without cache data.
    GpxDocument other = Read(
        "<gpx xmlns=\"http://www.topografix.com/GPX/1/0\"><wpt lat=\"1\" lon=\"2\"><name>X</name>"
        "<g:cache xmlns:g=\"http://www.groundspeak.com/cache/9\"/></wpt></gpx>");
    ASSERT_EQ(other.waypoints.size(), 1u);
    EXPECT_EQ(other.waypoints[0].cache, nullptr);
}

TEST(GpxReader, RefusesBytesThatAreNotUtf8WithTheirPosition) {
    // In the first case 27 characters of markup and the three letters Caf come before the bad
    // byte, so it is at column 31. In the second the valid two-byte letter counts as one column,
    // which puts the lone C3 at 34.
    struct Case {
        std::string xml;
        const char* where;
    } cases[] = {
        // Latin-1 text in a file that declares UTF-8, and one that declares nothing.
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gpx>\n<wpt lat=\"1\" lon=\"2\"><name>Caf\xE9</name></wpt></gpx>",
         "the byte 0xE9 at line 3, column 31"},
        {"<gpx><wpt lat=\"1\" lon=\"2\"><name>\xC3\xA9\xC3</name></wpt></gpx>", "the byte 0xC3 at line 1, column 34"},
        {"<gpx>\xED\xA0\x80</gpx>", "the byte 0xED at line 1, column 6"},  // a surrogate
        {"<gpx>\xC0\xAF</gpx>", "the byte 0xC0 at line 1, column 6"},      // an overlong form
    };
    for (const Case& c : cases) {
        std::string message = ErrorOf(c.xml);
        EXPECT_THAT(message, HasSubstr("The file \"test.gpx\" is not valid UTF-8: " + std::string(c.where) +
                                       " is not part of a UTF-8 character"))
            << message;
        EXPECT_EQ(message.back(), '.');
    }
    // Four-byte characters are UTF-8 all the same.
    EXPECT_EQ(Read("<gpx><wpt lat=\"1\" lon=\"2\"><name>\xF0\x9F\x8C\xB2</name></wpt></gpx>").waypoints[0].name,
              "\xF0\x9F\x8C\xB2");
}

// A numeric reference must name a character: past U+10FFFF the parser would wrap the number
// (&#4294967362; became "B") or write bytes that are not UTF-8, a surrogate would become half
// a character and &#0; would cut the text. References that do name one, and text inside
// comments and CDATA that only looks like a reference, read as before.
TEST(GpxReader, CharacterReferencesMustNameACharacter) {
    // Pairs the reference in the file with the form the message quotes. They differ for the very
    // long one, which is shortened with an ellipsis so that hostile or damaged input cannot fill
    // the screen.
    struct Refused {
        const char* reference;
        const char* shown;
    } refused[] = {
        {"&#4294967362;", "&#4294967362;"},
        {"&#x110000;", "&#x110000;"},
        {"&#25888888888888888888888888888888882;", "&#258888888888888888..."},
        {"&#xD800;", "&#xD800;"},
        {"&#0;", "&#0;"},
    };
    for (const Refused& c : refused) {
        const std::string xml = "<gpx>\n<wpt lat=\"1\" lon=\"2\"><name>Br" + std::string(c.reference) +
                                "</name></wpt></gpx>";
        const std::string message = ErrorOf(xml);
        EXPECT_EQ(message, "The file \"test.gpx\" is not well-formed XML: the character reference \"" +
                               std::string(c.shown) + "\" at line 2, column 30 names no character.")
            << c.reference;
    }
    // The counterpart to the refusals: the highest code point there is, a decimal and a
    // hexadecimal reference, and a named entity are all accepted. The references to 0 stand in a
    // comment and in CDATA, where XML does not interpret them.
    const GpxDocument read = Read(
        "<gpx><!-- &#0; --><wpt lat=\"1\" lon=\"2\"><name>&#x10FFFF;&#252;&#xE9;&amp;</name>"
        "<cmt><![CDATA[&#0;]]></cmt></wpt></gpx>");
    ASSERT_EQ(read.waypoints.size(), 1u);
    EXPECT_EQ(read.waypoints[0].name, "\xF4\x8F\xBF\xBF\xC3\xBC\xC3\xA9&");
    EXPECT_EQ(read.waypoints[0].comment, "&#0;");
}

TEST(GpxReader, LargeFileReadsTheSameAsWholeWithExactLines) {
    // Several parse batches, with markup that a naive split would cut in the wrong place.
    std::string xml = "<?xml version=\"1.0\"?>\n<!-- <gpx> in a comment -->\n"
                      "<g:gpx xmlns:g=\"http://www.topografix.com/GPX/1/1\" xmlns:gs=\"http://www.groundspeak.com/cache/1/0/1\">\n";
    int line = 3;
    std::vector<int> lines;
    for (int i = 0; xml.size() < 3u * 1024u * 1024u; ++i) {
        ++line;
        lines.push_back(line);
        // The remainder keeps longitudes between 0 and 179, so no waypoint is skipped and entry i
        // of the result still belongs to entry i of the recorded lines. The tags inside CDATA and
        // the comment, and the bracket inside the attribute, are there to mislead a search for the
        // closing tag.
        xml += "<g:wpt lat=\"1\" lon=\"" + std::to_string(i % 180) + "\"><g:name>W" + std::to_string(i) +
               "</g:name>\n<g:desc><![CDATA[</g:wpt> <g:wpt>]]></g:desc><!-- </g:gpx> -->\n"
               "<g:extensions><gs:cache><gs:type a='>'>Multi-cache</gs:type></gs:cache></g:extensions></g:wpt>\n";
        line += 2;
    }
    xml += "<g:rte><g:rtept lat=\"1\" lon=\"1\"/></g:rte></g:gpx>\n<?done?>\n";
    GpxDocument doc = Read(xml);
    ASSERT_EQ(doc.waypoints.size(), lines.size());
    // Samples a few waypoints spread over the file. The step is above zero because several
    // megabytes of these short records make far more than seven of them.
    for (std::size_t i = 0; i < lines.size(); i += lines.size() / 7) {
        EXPECT_EQ(doc.waypoints[i].line, lines[i]) << i;
        EXPECT_EQ(doc.waypoints[i].name, "W" + std::to_string(i));
        EXPECT_EQ(doc.waypoints[i].description, "</g:wpt> <g:wpt>");
        ASSERT_NE(doc.waypoints[i].cache, nullptr);
        EXPECT_EQ(doc.waypoints[i].cache->type, "Multi-cache");
    }
    // Checked separately because the sampling need not land on the last waypoint, where an error
    // in counting lines across batches would have grown largest.
    EXPECT_EQ(doc.waypoints.back().line, lines.back());

    // A document type declaration makes the reader parse the document as one tree: the same
    // waypoints come out.
    std::string whole = xml;
    whole.insert(whole.find("\n"), "<!DOCTYPE gpx>");
    GpxDocument reference = Read(whole);
    ASSERT_EQ(reference.waypoints.size(), doc.waypoints.size());
    for (std::size_t i = 0; i < doc.waypoints.size(); ++i) {
        // These comparisons end the test at the first difference; otherwise one shift would
        // produce thousands of failures.
        ASSERT_EQ(doc.waypoints[i].name, reference.waypoints[i].name);
        ASSERT_EQ(doc.waypoints[i].line, reference.waypoints[i].line);
        ASSERT_EQ(doc.waypoints[i].description, reference.waypoints[i].description);
    }

    // A fault far into the file is placed exactly.
    std::string broken = xml;
    std::size_t at = broken.rfind("<g:name>W");
    // Eight characters are replaced by eight, so nothing after them moves. The opening tag no
    // longer matches its closing tag, which is on the same line, so the fault is on the line where
    // the last waypoint starts.
    broken.replace(at, 8, "<g:nam>W");
    EXPECT_THAT(ErrorOf(broken), HasSubstr("at line " + std::to_string(lines.back()) + ", column"));
}

TEST(GpxReader, UnusableCoordinatesSkipOnlyThatWaypoint) {
    struct Case {
        const char* attributes;
        const char* problem;
    } cases[] = {
        {"lat=\"91\" lon=\"0\"", "has the latitude 91, outside -90 to +90, and was skipped."},
        {"lat=\"0\" lon=\"-180.5\"", "has the longitude -180.5, outside -180 to +180, and was skipped."},
        {"lon=\"5\"", "has no latitude and was skipped."},
        {"lat=\"5\"", "has no longitude and was skipped."},
        {"lat=\"abc\" lon=\"5\"", "has the latitude \"abc\", which is not a number, and was skipped."},
        {"lat=\"nan\" lon=\"5\"", "which is not a number"},
        {"lat=\"1\" lon=\"inf\"", "which is not a number"},
        {"lat=\"1,5\" lon=\"5\"", "which is not a number"},
    };
    // The bad waypoint stands between two good ones, which shows that reading goes on after it.
    // EDGE lies exactly on the limits of 90 and -180, which are still allowed, and OK shows that a
    // plus sign and surrounding spaces are accepted in numbers.
    for (const Case& c : cases) {
        std::string xml = std::string("<gpx xmlns=\"http://www.topografix.com/GPX/1/1\">\n") +
                          "<wpt lat=\"90\" lon=\"-180\"><name>EDGE</name></wpt>\n" + "<wpt " +
                          c.attributes + "><name>BAD1</name></wpt>\n" +
                          "<wpt lat=\"+1.5\" lon=\" 2 \"><name>OK</name></wpt>\n</gpx>";
        GpxDocument doc = Read(xml);
        ASSERT_EQ(doc.waypoints.size(), 2u) << c.attributes;
        EXPECT_EQ(doc.waypoints[0].name, "EDGE");
        EXPECT_EQ(doc.waypoints[1].name, "OK");
        EXPECT_DOUBLE_EQ(doc.waypoints[1].latitude, 1.5);
        // Exactly one problem: the two good waypoints add none, and the bad one is not reported
        // twice.
        ASSERT_EQ(doc.problems.size(), 1u);
        EXPECT_THAT(doc.problems[0], HasSubstr("In \"test.gpx\", the waypoint \"BAD1\" on line 3 "));
        EXPECT_THAT(doc.problems[0], HasSubstr(c.problem));
    }
    // Without a name the message has only the line to go by. The root has no namespace here and is
    // accepted all the same.
    GpxDocument unnamed = Read("<gpx><wpt lat=\"100\" lon=\"0\"/></gpx>");
    ASSERT_EQ(unnamed.problems.size(), 1u);
    EXPECT_THAT(unnamed.problems[0], HasSubstr("a waypoint without a name on line 1"));
}

TEST(GpxReader, UnreadableFileIsNamed) {
    EXPECT_THROW(ReadGpxFile("/nonexistent/caches.gpx"), GpxError);
    // Repeats the call to look at the text. If nothing were thrown this block would pass silently,
    // but the check above has then already failed.
    try {
        ReadGpxFile("/nonexistent/caches.gpx");
    } catch (const GpxError& e) {
        EXPECT_STREQ(e.what(), "The file \"/nonexistent/caches.gpx\" could not be read: No such file or directory.");
    }
    // Windows' C runtime refuses to open a directory as "Permission denied".
    std::string directory = ::testing::TempDir();
    while (directory.size() > 1 && (directory.back() == '/' || directory.back() == '\\')) directory.pop_back();
    try {
        ReadGpxFile(directory);
        // Reached only if no exception was raised. Without it, a directory that was read as if it
        // were a file would leave the test green.
        ADD_FAILURE() << "a directory was read";
    } catch (const GpxError& e) {
        EXPECT_THAT(e.what(), HasSubstr("\"" + directory + "\" could not be read: Is a directory."));
    }
}

// Paths are UTF-8 on every platform; on Windows the narrow C calls would read them in the ANSI
// code page and could not open "Москва" at all.
TEST(GpxReader, ReadsFileFromDisk) {
    const std::string stem = ::testing::TempDir() + "gpx_reader_" + std::to_string(::getpid());
    for (const std::string& path : {stem + ".gpx", stem + " M\xC3\xBCller \xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0.gpx"}) {
        SCOPED_TRACE(path);
        const std::filesystem::path file = std::filesystem::u8path(path);
        { std::ofstream(file) << kGpx11; }
        // Two waypoints, as when the same text is read from memory: the route point is not
        // counted, and the name with umlaut and Cyrillic letters leads to the same content.
        EXPECT_EQ(ReadGpxFile(path).waypoints.size(), 2u);
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    }
}

// Writes `members` (name, content) as a zip archive, or as one gzip-compressed file when
// `zip` is false (the member name is then unused).
std::string WriteArchive(const std::string& path, bool zip,
                         const std::vector<std::pair<std::string, std::string> >& members) {
    // Returns an empty string on success and libarchive's message when the file cannot be opened,
    // so comparing the result with an empty string prints the reason for a failure.
    archive* a = archive_write_new();
    if (zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_add_filter_gzip(a);
        // The raw format adds no container of its own, so the result is just the gzip stream
        // around the content. It has room for one member, so callers pass exactly one.
        archive_write_set_format_raw(a);
    }
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) return archive_error_string(a);
    for (const auto& member : members) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, member.first.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        // The size belongs to the header, which is written before the data, so it has to be known
        // and set at this point.
        archive_entry_set_size(entry, static_cast<la_int64_t>(member.second.size()));
        archive_write_header(a, entry);
        archive_write_data(a, member.second.data(), member.second.size());
        archive_entry_free(entry);
    }
    // Closing writes what is still pending, including the directory at the end of a zip file,
    // without which the archive would be incomplete.
    archive_write_close(a);
    archive_write_free(a);
    return std::string();
}

TEST(GpxReader, ReadsCompressedFilesArchivesAndStandardInput) {
    const std::string caches = kGpx11;
    const std::string extra = "<gpx xmlns=\"http://www.topografix.com/GPX/1/1\">\n\n"
                              "<wpt lat=\"1\" lon=\"2\"><name>PK1</name></wpt></gpx>";
    const std::string stem = ::testing::TempDir() + "gpx_source_" + std::to_string(::getpid());

    ASSERT_EQ(WriteArchive(stem + ".gpx.gz", false, {{"", caches}}), "");
    // A compressed single file yields one source under its own path. A zip archive yields one
    // source per GPX member, named by the path with the member's name in brackets.
    std::vector<GpxSource> gz = ReadGpxSources(stem + ".gpx.gz");
    ASSERT_EQ(gz.size(), 1u);
    EXPECT_EQ(gz[0].name, stem + ".gpx.gz");
    ASSERT_EQ(gz[0].document.waypoints.size(), 2u);
    EXPECT_EQ(gz[0].document.waypoints[0].name, "GC1234");
    EXPECT_EQ(gz[0].document.waypoints[0].line, 4);

    // A pocket query's archive: the caches and their extra waypoints; anything else is ignored.
    ASSERT_EQ(WriteArchive(stem + ".zip", true, {{"123.gpx", caches}, {"readme.txt", "no"}, {"123-wpts.GPX", extra}}), "");
    std::vector<GpxSource> zip = ReadGpxSources(stem + ".zip");
    // Three members went in and two come out: readme.txt is ignored, and the ending .GPX counts
    // although it is in capitals. The sources keep the order of the archive.
    ASSERT_EQ(zip.size(), 2u);
    EXPECT_EQ(zip[0].name, stem + ".zip (123.gpx)");
    EXPECT_EQ(zip[0].document.waypoints.size(), 2u);
    EXPECT_EQ(zip[1].name, stem + ".zip (123-wpts.GPX)");
    ASSERT_EQ(zip[1].document.waypoints.size(), 1u);
    EXPECT_EQ(zip[1].document.waypoints[0].line, 3);
    try {
        // ReadGpxFile promises a single document, so an archive with two must be refused and not
        // cut down to its first.
        ReadGpxFile(stem + ".zip");
        ADD_FAILURE() << "two documents were read as one";
    } catch (const GpxError& e) {
        EXPECT_THAT(e.what(), HasSubstr("holds 2 GPX files where one was expected."));
    }

    ASSERT_EQ(WriteArchive(stem + "-empty.zip", true, {{"notes.txt", "nothing"}}), "");
    try {
        ReadGpxSources(stem + "-empty.zip");
        ADD_FAILURE() << "an archive without GPX was read";
    } catch (const GpxError& e) {
        EXPECT_THAT(e.what(), HasSubstr("-empty.zip\" holds no .gpx file."));
    }

    // "-" is standard input, compressed or not.
    int saved = ::dup(STDIN_FILENO);
    int in = ::open((stem + ".gpx.gz").c_str(), O_RDONLY);
    // Checked before standard input is redirected, so leaving the test here does not leave the
    // process with a changed standard input.
    ASSERT_GE(in, 0);
    ::dup2(in, STDIN_FILENO);
    ::close(in);
    // Standard input is put back directly after this call, before any assertion that could end the
    // test, because descriptor 0 is shared with all tests that follow. The content is gzip data,
    // so compression must be recognised from the bytes and not from a file name.
    std::vector<GpxSource> piped = ReadGpxSources("-");
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ASSERT_EQ(piped.size(), 1u);
    EXPECT_EQ(piped[0].name, "standard input");
    EXPECT_EQ(piped[0].document.waypoints.size(), 2u);

    // An empty pipe is an empty document, not an unknown archive format.
    int fds[2];
#if defined(_WIN32)
    // Windows has its own pipe call, which takes a buffer size and a mode. Binary mode keeps it
    // from translating line ends.
    ASSERT_EQ(::_pipe(fds, 4096, _O_BINARY), 0);
#else
    ASSERT_EQ(::pipe(fds), 0);
#endif
    ::close(fds[1]);
    // The writing end was closed with nothing written to it, so the reader meets the end of its
    // input at once instead of waiting for data.
    saved = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    // Filled by the handler and examined after standard input has been restored. If no error is
    // raised it stays empty, and the check below fails.
    std::string emptyMessage;
    try {
        ReadGpxSources("-");
    } catch (const GpxError& e) {
        emptyMessage = e.what();
    }
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    EXPECT_THAT(emptyMessage, HasSubstr("\"standard input\" is not well-formed XML (no document element found)"));

    for (const char* suffix : {".gpx.gz", ".zip", "-empty.zip"}) std::remove((stem + suffix).c_str());
}

// A file a page hands over arrives as bytes; it must read as the same file from disk does, to
// the same documents or the same sentence (its name in place of the path).
TEST(GpxReader, BytesInMemoryReadAsTheSameFileOnDisk) {
    const std::string stem = ::testing::TempDir() + "gpx_bytes_" + std::to_string(::getpid());
    ASSERT_EQ(WriteArchive(stem + ".gpx.gz", false, {{"", kGpx11}}), "");
    ASSERT_EQ(WriteArchive(stem + ".zip", true, {{"a.gpx", kGpx11}, {"b.gpx", kGpx11}}), "");
    ASSERT_EQ(WriteArchive(stem + "-none.zip", true, {{"notes.txt", "nothing"}}), "");
    { std::ofstream(stem + ".gpx", std::ios::binary) << kGpx11; }
    { std::ofstream(stem + "-bad.gpx", std::ios::binary) << "<gpx><wpt lat=\"1\" lon=\"2\"><name>M\xFC</name></wpt></gpx>"; }
    { std::ofstream(stem + "-text.gpx", std::ios::binary) << "plain notes\n"; }
    { std::ofstream(stem + "-empty.gpx", std::ios::binary); }
    // Three inputs that can be read and four that cannot: an archive without GPX, a byte that is
    // not UTF-8, plain text, and nothing at all. Both ways of reading must agree on the failures
    // too.
    for (const char* suffix : {".gpx", ".gpx.gz", ".zip", "-none.zip", "-bad.gpx", "-text.gpx", "-empty.gpx"}) {
        const std::string path = stem + suffix;
        SCOPED_TRACE(path);
        std::ifstream in(path, std::ios::binary);
        // The extra brackets around the first argument are needed; without them the line would
        // declare a function instead of a string.
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Each way of reading is boiled down to one string: the sources' names with their numbers
        // of waypoints, or the error sentence. One comparison then covers both outcomes.
        std::string fromFile, fromBytes;
        try {
            for (const GpxSource& source : ReadGpxSources(path))
                fromFile += source.name + ": " + std::to_string(source.document.waypoints.size()) + "\n";
        } catch (const GpxError& e) {
            fromFile = e.what();
        }
        try {
            // The path is passed as the name of the bytes, so names and error sentences can be
            // equal character for character.
            for (const GpxSource& source : ReadGpxSourcesFromBytes(bytes, path))
                fromBytes += source.name + ": " + std::to_string(source.document.waypoints.size()) + "\n";
        } catch (const GpxError& e) {
            fromBytes = e.what();
        }
        // Two empty strings would compare equal and prove nothing, so an outcome is required
        // first.
        EXPECT_FALSE(fromFile.empty());
        EXPECT_EQ(fromBytes, fromFile);
        std::remove(path.c_str());
    }
}

TEST(GpxReader, ParsesXmlDateTimes) {
    struct Case {
        const char* text;
        // Milliseconds since 1970. The start of 1970 is a valid time with the value 0, so the mark
        // for invalid text has to be below zero.
        double expected;  // < 0: not a time
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2000-02-29T12:00:00Z", 951825600000.0},
        {"2000-02-29T12:00:00.25Z", 951825600250.0},
        {"2000-02-29T14:00:00+02:00", 951825600000.0},
        {"2000-02-29T12:00:00", 951825600000.0},
        {"2000-02-29", -1},
        {"2000-13-01T00:00:00Z", -1},
        {"2000-02-29T12:00:00+2", -1},
        {"yesterday", -1},
    };
    // The cases show that .25 adds 250 milliseconds, that 14:00 at +02:00 equals 12:00 UTC, and
    // that a time without a zone is read as UTC. A date alone, month 13 and the offset +2 without
    // two digits and minutes are refused.
    for (const Case& c : cases) {
        std::optional<double> parsed = ParseXmlDateTime(c.text);
        if (c.expected < 0) {
            EXPECT_FALSE(parsed.has_value()) << c.text;
        } else {
            // Ends the test before an empty result is dereferenced on the next line.
            ASSERT_TRUE(parsed.has_value()) << c.text;
            EXPECT_DOUBLE_EQ(*parsed, c.expected) << c.text;
        }
    }
}

}  // namespace
}  // namespace qxlink
