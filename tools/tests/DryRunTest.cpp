/*
 * Runs qxlink's dry run on GPX files written for each test and checks the listing, the messages
 * and the exit status, with no receiver involved. The fixture writes the files, remembers them for
 * removal, and sends each run's output into two string streams that are emptied beforehand. Most
 * expectations are exact text, including line numbers in the GPX input and lengths derived from
 * the receiver's limits, so a change to the sample data usually means a change to the expected
 * strings.
 */
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SendCommand.h"

namespace qxlink {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char* const kCaches = R"(<?xml version="1.0" encoding="utf-8"?>
<gpx xmlns="http://www.topografix.com/GPX/1/0" version="1.0">
  <wpt lat="47.5" lon="7.5">
    <name>GC1TRAD</name>
    <sym>Geocache</sym>
    <groundspeak:cache xmlns:groundspeak="http://www.groundspeak.com/cache/1/0/1">
      <groundspeak:name>A “very” long cache name that does not fit at all</groundspeak:name>
      <groundspeak:owner>Owner</groundspeak:owner>
      <groundspeak:type>traditional cache</groundspeak:type>
      <groundspeak:container>Small</groundspeak:container>
      <groundspeak:difficulty>2</groundspeak:difficulty>
      <groundspeak:terrain>3</groundspeak:terrain>
      <groundspeak:long_description html="True">&lt;p&gt;BODY_PLACEHOLDER&lt;/p&gt;&lt;script&gt;x()&lt;/script&gt;</groundspeak:long_description>
      <groundspeak:encoded_hints>Under the bridge</groundspeak:encoded_hints>
    </groundspeak:cache>
  </wpt>
  <wpt lat="47.6" lon="7.6">
    <name>GC2FOUND</name>
    <sym>Geocache Found</sym>
    <groundspeak:cache xmlns:groundspeak="http://www.groundspeak.com/cache/1/0/1">
      <groundspeak:name>Found one</groundspeak:name>
      <groundspeak:type>Multi-cache</groundspeak:type>
    </groundspeak:cache>
  </wpt>
  <wpt lat="47.7" lon="7.7">
    <name>GC3MYST</name>
    <groundspeak:cache xmlns:groundspeak="http://www.groundspeak.com/cache/1/0/1">
      <groundspeak:type>Unknown Cache</groundspeak:type>
    </groundspeak:cache>
  </wpt>
  <wpt lat="47.8" lon="7.8"><name>PARK</name><desc>Parking [b]free[/b] &amp; shady</desc></wpt>
  <wpt lat="95" lon="7.8"><name>FARNORTH</name></wpt>
  <wpt lat="47.9" lon="7.9"><desc>no name</desc></wpt>
</gpx>
)";

class DryRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string xml = kCaches;
        // The 16 is the length of the placeholder. The 1200 letters that replace it exceed both
        // comment limits used below, 799 and 399, so the description has to be shortened in either
        // case. They stay on one line, which keeps the line numbers as they are.
        xml.replace(xml.find("BODY_PLACEHOLDER"), 16, std::string(1200, 'b'));
        path_ = Write("dry_run", xml);
    }
    // Runs after a failed assertion too, so the files are removed however the test ends.
    void TearDown() override {
        for (const std::string& p : written_) std::remove(p.c_str());
    }
    // The file is closed before the path is returned and is noted for TearDown. A second call with
    // the same stem in one process overwrites the first file, as the tests that loop over cases
    // do.
    std::string Write(const std::string& stem, const std::string& content) {
        std::string p = ::testing::TempDir() + stem + "_" + std::to_string(::getpid()) + ".gpx";
        std::ofstream(p) << content;
        written_.push_back(p);
        return p;
    }
    // The options are a copy, so setting dryRun does not reach the caller's object. Emptying both
    // streams first lets a test call this in a loop and see the latest run only.
    int Run(SendOptions options) {
        options.dryRun = true;
        out_.str("");
        err_.str("");
        return RunDryRun(options, out_, err_);
    }
    std::string path_;
    std::vector<std::string> written_;
    std::ostringstream out_, err_;
};

TEST_F(DryRunTest, ShowsWhatTheCoreWouldStoreAndReportsRefusals) {
    SendOptions options;
    options.files = {path_};
    options.label = LabelChoice::Name;
    EXPECT_EQ(Run(options), 1);  // two waypoints cannot be sent
    std::string out = out_.str();

    // The label is cleaned (typographic quotes made plain) and cut to one below the limit of 32.
    EXPECT_THAT(out, HasSubstr("label:   \"A \"very\" long cache name that d\"\n"));
    // Cache type matched regardless of case; found beats type; unknown types get the mystery symbol.
    EXPECT_THAT(out, HasSubstr("GC1TRAD (" + path_ + ", line 3)\n  label:   \"A"));
    // The three symbols belong to GC1TRAD, GC2FOUND and GC3MYST in turn. GC2FOUND is a
    // Multi-cache, but its Geocache Found symbol decides.
    EXPECT_THAT(out, HasSubstr("symbol:  160\n"));
    EXPECT_THAT(out, HasSubstr("symbol:  124\n"));
    EXPECT_THAT(out, HasSubstr("symbol:  162\n"));
    // The long description gave way: the comment is exactly the limit and keeps header and hint.
    EXPECT_THAT(out, HasSubstr("comment: 799 of 799 characters\n    | A \"very\" long cache name"));
    // The hint comes after the long description in the sample, so a plain cut at the end of the
    // comment would have lost it.
    EXPECT_THAT(out, HasSubstr("    | Hint: Under the bridge\n"));
    EXPECT_THAT(out, Not(HasSubstr("<p>")));
    // The content of the script element must go along with its tags.
    EXPECT_THAT(out, Not(HasSubstr("x()")));
    // A plain waypoint's description is cleaned of BBCode and entities.
    EXPECT_THAT(out, HasSubstr("    | Parking free & shady\n"));
    // Four are left of the six: the three caches and PARK. GC3MYST has no cache name to serve as a
    // label, but that does not get it refused.
    EXPECT_THAT(out, HasSubstr("Dry run: 4 would be sent, 2 refused.\n"));

    std::string err = err_.str();
    EXPECT_THAT(err, HasSubstr("the waypoint \"FARNORTH\" on line 32 has the latitude 95"));
    EXPECT_THAT(err, HasSubstr("(no name) (" + path_ + ", line 33): No label specified for waypoint.\n"));
}

// The same caches with a comment limit of 399. The symbol 160 that GC1TRAD gets at the larger
// limit must not appear; 123 takes its place. No label choice is set, so the label is the code and
// not the cache's name.
TEST_F(DryRunTest, ReceiverWithoutExtendedSymbolsGetsSubstitutes) {
    SendOptions options;
    options.files = {path_};
    options.commentLimit = 399;
    Run(options);
    std::string out = out_.str();
    EXPECT_THAT(out, HasSubstr("GC1TRAD (" + path_ + ", line 3)\n  label:   \"GC1TRAD\"\n"));
    EXPECT_THAT(out, HasSubstr("symbol:  123\n"));
    EXPECT_THAT(out, Not(HasSubstr("symbol:  160\n")));
    EXPECT_THAT(out, HasSubstr("comment: 399 of 399 characters\n"));
}

TEST_F(DryRunTest, OneBadFileStopsEverything) {
    // The wpt element is never closed, so the closing gpx tag does not match and the parser has to
    // reject the file.
    std::string broken = Write("dry_run_broken", "<gpx><wpt lat=\"1\" lon=\"2\"></gpx>");
    SendOptions options;
    options.files = {path_, broken, "/nonexistent.gpx"};
    EXPECT_EQ(Run(options), 1);
    // The first file is good, yet nothing of it is listed: all files have to be usable before any
    // item is shown. Both bad files are named in the messages, so reading goes on after the first
    // error.
    EXPECT_EQ(out_.str(), "");
    std::string err = err_.str();
    EXPECT_THAT(err, HasSubstr("\"" + broken + "\" is not well-formed XML"));
    EXPECT_THAT(err, HasSubstr("\"/nonexistent.gpx\" could not be read"));
    EXPECT_THAT(err, HasSubstr("Nothing was sent because a file could not be used."));
}

// Labels that the receiver would store alike get a suffix, and the dry run says so; text the
// receiver's character set lacks is shown as it will be stored.
TEST_F(DryRunTest, LabelsStayApartAndShowWhatTheReceiverStores) {
    // Longer than the 31 characters that are stored, so the three caches below end up with the
    // same label although their codes differ.
    std::string name = std::string(40, 'N');
    std::string xml = "<gpx xmlns=\"http://www.topografix.com/GPX/1/0\">\n";
    const char* codes[] = {"GC1A", "GC1B", "GC1C"};
    for (const char* code : codes)
        xml += std::string("<wpt lat=\"1\" lon=\"2\"><name>") + code +
               "</name><groundspeak:cache xmlns:groundspeak=\"http://www.groundspeak.com/cache/1/0/1\">"
               "<groundspeak:name>" + name + "</groundspeak:name></groundspeak:cache></wpt>\n";
    xml += "<wpt lat=\"1\" lon=\"2\"><name>nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn</name></wpt>\n";
    // A name in Cyrillic letters, then a description with typographic quotes, an umlaut and a euro
    // sign. The listing is expected to spell the name in Latin letters, make the quotes plain,
    // keep the umlaut and write EUR.
    xml += "<wpt lat=\"1\" lon=\"2\"><name>\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0</name>"
           "<desc>\xE2\x80\x9EGut\xE2\x80\x9C f\xC3\xBCr 5 \xE2\x82\xAC</desc></wpt>\n</gpx>\n";
    SendOptions options;
    options.files = {Write("dry_run_labels", xml)};
    options.label = LabelChoice::Name;
    EXPECT_EQ(Run(options), 0);
    std::string out = out_.str();
    const std::string cut(31, 'N');
    // The at: line follows the label directly, so the first holder of a label gets neither a
    // suffix nor a note.
    EXPECT_THAT(out, HasSubstr("GC1A (" + options.files[0] + ", line 2)\n  label:   \"" + cut + "\"\n  at:"));
    // The suffix takes 2 of the 31 characters, which leaves 29 of the name. The note names the
    // full label and the item that already has it.
    EXPECT_THAT(out, HasSubstr("  label:   \"" + cut.substr(0, 29) + "~2\"\n           (labelled \"" +
                               cut.substr(0, 29) + "~2\" because \"" + cut + "\" is already the label of GC1A.)\n"));
    EXPECT_THAT(out, HasSubstr("  label:   \"" + cut.substr(0, 29) + "~3\"\n"));
    // Receivers compare labels without regard to case.
    EXPECT_THAT(out, HasSubstr("  label:   \"" + std::string(29, 'n') + "~4\"\n"));
    EXPECT_THAT(out, HasSubstr("  label:   \"Moskva\"\n"));
    EXPECT_THAT(out, HasSubstr("    | \"Gut\" f\xC3\xBCr 5 EUR\n"));
}

// A cut at the receiver's 31 characters that ends in white space would store a label that looks
// like another; the space goes, and labels alike once it has gone still get told apart.
TEST_F(DryRunTest, LabelsCutBeforeASpaceLoseTheSpaceAndStayApart) {
    // Lengths chosen around the cut at 31: after 30 letters one more character fits, after 29
    // letters two more.
    const std::string a30(30, 'A'), b30(30, 'B'), c29(29, 'C');
    const struct {
        const char* what;
        std::vector<std::string> names;  // geocache names, labelled by name
        std::vector<std::string> labels;
    } cases[] = {
        {"a space where the cut falls", {a30 + " and more"}, {a30}},
        {"a no-break space and a space", {c29 + "&#160; tail"}, {c29}},
        {"a space inside the label stays", {"Old mill by the river"}, {"Old mill by the river"}},
        {"alike after the cut: the later one gets a suffix", {b30 + " one", b30}, {b30, b30.substr(0, 29) + "~2"}},
        {"alike the other way round", {b30, b30 + " two"}, {b30, b30.substr(0, 29) + "~2"}},
        {"alike without regard to case", {b30 + " x", std::string(30, 'b') + " y"},
         {b30, std::string(29, 'b') + "~2"}},
    };
    // In the case with the no-break space, the entity counts as one character: 29 letters, that
    // space and an ordinary one make 31, and both spaces go. Where two labels collide at 30
    // letters, the later one keeps 29 and adds ~2, which is 31 again, so only one letter is lost.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string xml = "<gpx xmlns=\"http://www.topografix.com/GPX/1/0\">\n";
        for (std::size_t i = 0; i < c.names.size(); ++i)
            xml += "<wpt lat=\"1\" lon=\"2\"><name>GC" + std::to_string(i + 1) +
                   "</name><groundspeak:cache xmlns:groundspeak=\"http://www.groundspeak.com/cache/1/0/1\">"
                   "<groundspeak:name>" + c.names[i] + "</groundspeak:name></groundspeak:cache></wpt>\n";
        xml += "</gpx>\n";
        SendOptions options;
        options.files = {Write("dry_run_cut_labels", xml)};
        options.label = LabelChoice::Name;
        EXPECT_EQ(Run(options), 0) << err_.str();
        std::string labels;
        std::istringstream lines(out_.str());
        // The prefix is 12 characters long and ends with the opening quote. Taking the rest from
        // position 11 keeps that quote, so a space left at the end of a label would show before
        // the closing one. Lines with the note about a changed label don't match the prefix.
        for (std::string line; std::getline(lines, line);)
            if (line.compare(0, 12, "  label:   \"") == 0) labels += line.substr(11) + "\n";
        std::string expected;
        for (const std::string& label : c.labels) expected += "\"" + label + "\"\n";
        // One comparison of all labels also checks their number and order.
        EXPECT_EQ(labels, expected);
    }
}

// Elevations never reach the receiver (the core takes none): one line on the message stream says
// so, while the listing and summary that scripts read stay as they were.
TEST_F(DryRunTest, SaysOnceThatElevationsAreNotSent) {
    // The wording depends on the counts: several of several, one of several, a lone item, and no
    // message when there is nothing to say. An elevation of 0 counts as one, since what matters is
    // whether the element is there and not its value.
    const struct {
        std::vector<const char*> elevations;  // one waypoint each, "" for none
        const char* said;
    } cases[] = {
        {{"512.5", "", "-3"},
         "qxlink: 2 of the 3 items have an elevation; elevations are not sent, and the receiver would store "
         "0 in their place.\n"},
        {{"", "0"},
         "qxlink: 1 of the 2 items has an elevation; elevations are not sent, and the receiver would store "
         "0 in its place.\n"},
        {{"8848"}, "qxlink: The item has an elevation; elevations are not sent, and the receiver would store "
                   "0 in its place.\n"},
        {{"", ""}, ""},
    };
    for (const auto& c : cases) {
        std::string xml = "<gpx xmlns=\"http://www.topografix.com/GPX/1/1\">\n";
        // An empty string writes no ele element at all, while "0" writes one.
        for (std::size_t i = 0; i < c.elevations.size(); ++i)
            xml += "<wpt lat=\"1\" lon=\"2\">" +
                   (*c.elevations[i] ? std::string("<ele>") + c.elevations[i] + "</ele>" : std::string()) +
                   "<name>W" + std::to_string(i + 1) + "</name></wpt>\n";
        SendOptions options;
        options.files = {Write("dry_run_heights", xml + "</gpx>\n")};
        EXPECT_EQ(Run(options), 0);
        // Equality instead of a search: the sentence must appear once and nothing else may be on
        // the message stream. For the last case the stream has to be empty.
        EXPECT_EQ(err_.str(), c.said);
        const std::string n = std::to_string(c.elevations.size());
        EXPECT_THAT(out_.str(), Not(HasSubstr("elevation")));
        // The line break in front makes sure that the summary starts a line of its own.
        EXPECT_THAT(out_.str(), HasSubstr("\nDry run: " + n + " would be sent, 0 refused.\n"));
    }
}

// With one valid waypoint and no elevation there is nothing to report, so the status is 0 and the
// message stream stays empty.
TEST_F(DryRunTest, CleanFileSucceeds) {
    std::string good = Write("dry_run_good",
                             "<gpx xmlns=\"http://www.topografix.com/GPX/1/1\"><wpt lat=\"1\" lon=\"2\">"
                             "<name>ONE</name></wpt></gpx>");
    SendOptions options;
    options.files = {good};
    EXPECT_EQ(Run(options), 0);
    EXPECT_THAT(out_.str(), HasSubstr("Dry run: 1 would be sent, 0 refused.\n"));
    EXPECT_EQ(err_.str(), "");
}

}  // namespace
}  // namespace qxlink
