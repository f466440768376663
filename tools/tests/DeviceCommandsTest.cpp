// qxlink's receiver commands against a simulated receiver on a virtual bus of the test's own.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Commands.h"
#include "DeviceTestBus.h"
#include "InterruptWatch.h"
#include "GpxReader.h"
#include "GpxSource.h"
#include "PosixCompat.h"
#include "SendCommand.h"
#include "VirtualBusReceiver.h"

namespace qxlink {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Builds a path that holds the process id, so test programs running side by side do not overwrite
// each other's files. The unnamed stream is destroyed at the end of its statement, which flushes
// and closes the file before the path is returned. The caller removes the file.
std::string WriteFile(const std::string& stem, const std::string& content) {
    std::string path = ::testing::TempDir() + stem + "_" + std::to_string(::getpid()) + ".gpx";
    std::ofstream(path) << content;
    return path;
}

// A round trip: waypoints go straight into the simulated receiver's memory, RunReceive writes them
// as GPX, and ReadGpxFile reads that file back for comparison with what was stored. An error that
// the writer and the reader share would not show here.
TEST(DeviceCommands, ReceiveWritesGpxThatReadsBackToTheStoredWaypoints) {
    ASSERT_FALSE(Bus().empty());
    sim::VirtualBusReceiver receiver(Bus(), "receive", ReceiverConfig());
    std::vector<sim::StoredWaypoint> stored(3);
    stored[0].label = "Caf\xE9 am Markt";  // ISO-8859-1 on the receiver
    // The carriage return is deliberate. An XML parser turns a literal CR LF into a bare LF, so
    // the comment compares equal below only if the writer escapes the CR. The angle brackets,
    // ampersand and quotes test ordinary escaping.
    stored[0].comment = "Line one\r\nLine <two> & \"three\"";
    stored[0].symbol = 160;
    stored[0].latitude = sim::StoredWaypoint::FromDegrees(47.995901);
    stored[0].longitude = sim::StoredWaypoint::FromDegrees(7.852081);
    // The year counts from 1900 while the month counts from 1: 124, 5, 1 is 1 May 2024, as the
    // comparison with the parsed date at the end of the test shows.
    stored[0].time = sim::WaypointTime{124, 5, 1, 12, 34, 56};
    stored[1].label = "SOUTHWEST";
    stored[1].latitude = sim::StoredWaypoint::FromDegrees(-33.5);
    stored[1].longitude = sim::StoredWaypoint::FromDegrees(-70.25);
    stored[1].symbol = 124;
    stored[2].label = "LONG";
    // 700 characters stay below the comment limit of 799 that goes with ReceiverConfig's firmware
    // version, so the comment must come back uncut.
    stored[2].comment = std::string(700, 'c');
    for (const sim::StoredWaypoint& w : stored) receiver.GetFirmware().StoreWaypoint(w);

    std::string path = ::testing::TempDir() + "received_" + std::to_string(::getpid()) + ".gpx";
    std::ostringstream out, err;
    // An assertion that ends the test: without a complete file the reads below would only add
    // confusing failures. The command's own messages are printed as the reason.
    ASSERT_EQ(RunReceive(path, out, err), 0) << err.str();
    EXPECT_THAT(err.str(), HasSubstr("Received 3 waypoints from the receiver QX 320."));
    GpxDocument doc = ReadGpxFile(path);
    // Removed as soon as it is parsed, so an assertion that ends the test further down leaves no
    // file behind.
    std::remove(path.c_str());

    EXPECT_EQ(doc.version, "1.1");
    EXPECT_TRUE(doc.problems.empty());
    ASSERT_EQ(doc.waypoints.size(), stored.size());
    // Waypoints are matched by name, not by position, so the test does not depend on the order in
    // which the file lists them.
    for (const sim::StoredWaypoint& s : stored) {
        std::string name;
        // The label is bytes in ISO-8859-1 and GPX names are UTF-8, so the expected name is
        // converted separately with ICU: the byte E9 becomes C3 A9.
        icu::UnicodeString(s.label.c_str(), "ISO-8859-1").toUTF8String(name);
        SCOPED_TRACE(name);
        const GpxWaypoint* found = nullptr;
        for (const GpxWaypoint& w : doc.waypoints)
            if (w.name == name) found = &w;
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->comment, s.comment);
        EXPECT_EQ(found->symbol, SymbolName(s.symbol));
        // Compared with the degrees the receiver holds after its own conversion, not with the
        // literal given above, so rounding while storing is not counted as an error of the
        // download.
        EXPECT_NEAR(found->latitude, s.LatitudeDegrees(), 1e-7);
        EXPECT_NEAR(found->longitude, s.LongitudeDegrees(), 1e-7);
        EXPECT_TRUE(found->elevation.has_value());
        // Required for all three waypoints, although two were stored without setting a time: the
        // file gives a time for those as well.
        ASSERT_TRUE(found->time.has_value());
        // The loop variable is a reference into the vector, so comparing addresses picks out the
        // first waypoint, the one whose time was set explicitly.
        if (&s == &stored[0]) {
            EXPECT_EQ(*found->time, *ParseXmlDateTime("2024-05-01T12:34:56Z"));
        }
    }
}

// Three items with three fates: one is stored, one is turned down by the receiver, and one has a
// latitude no place on earth has. Output, messages and the receiver's memory must agree about all
// of them.
TEST(DeviceCommands, SendReportsEachOutcomeAgainstItsItem) {
    ASSERT_FALSE(Bus().empty());
    sim::Config config = ReceiverConfig();
    // The simulated receiver answers no to a waypoint with this label, which gives a refusal
    // without filling the memory or breaking the connection.
    config.refusedLabels.insert("REFUSED");
    sim::VirtualBusReceiver receiver(Bus(), "send", config);
    std::string file = WriteFile("send_outcomes", R"(<?xml version="1.0"?>
<gpx xmlns="http://www.topografix.com/GPX/1/1" version="1.1">
  <wpt lat="47.5" lon="7.5"><name>GC1OK</name>
    <extensions><groundspeak:cache xmlns:groundspeak="http://www.groundspeak.com/cache/1/0">
      <groundspeak:name>Fine</groundspeak:name><groundspeak:type>Earthcache</groundspeak:type>
    </groundspeak:cache></extensions></wpt>
  <wpt lat="47.6" lon="7.6"><name>REFUSED</name><desc>the receiver says no</desc></wpt>
  <wpt lat="147.6" lon="7.6"><name>OFFMAP</name></wpt>
</gpx>
)");
    SendOptions options;
    options.files = {file};
    std::ostringstream out, err;
    // The status is 1 although an item was sent: a batch with refused items does not count as a
    // success.
    EXPECT_EQ(RunSend(options, out, err, DispatchOwnerThreadMessages), 1);
    std::remove(file.c_str());

    EXPECT_THAT(out.str(), HasSubstr("sent geocache GC1OK (" + file + ", line 3)\n"));
    EXPECT_THAT(out.str(), HasSubstr("refused waypoint REFUSED (" + file + ", line 7)\n"));
    // Both kinds of refusal share one count: REFUSED, which the receiver turned down, and OFFMAP,
    // whose latitude is out of range.
    EXPECT_THAT(out.str(), HasSubstr("Sent 1, refused 2, failed 0.\n"));
    EXPECT_THAT(err.str(), HasSubstr("the waypoint \"OFFMAP\" on line 8 has the latitude 147.6"));
    EXPECT_THAT(err.str(), HasSubstr("qxlink: REFUSED (" + file + ", line 7): "));

    std::vector<sim::StoredWaypoint> held = receiver.GetFirmware().Waypoints();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].label, "GC1OK");
    EXPECT_EQ(held[0].symbol, 168);
    // No label choice was set, so the label is the GPX name GC1OK and the cache's own name, Fine,
    // goes into the comment, followed by CR LF.
    EXPECT_EQ(held[0].comment, "Fine\r\n");
}

// `count` plain waypoints W1, W2, ... in one GPX file.
std::string PlainWaypoints(const std::string& stem, int count) {
    std::string xml = "<gpx xmlns=\"http://www.topografix.com/GPX/1/1\">\n";
    // The number is appended as text after the decimal point, so W1 lies at 47.1 and W2 at 47.2.
    // Positions are distinct up to nine waypoints; a tenth would get 47.10, the same place as W1.
    for (int i = 1; i <= count; ++i)
        xml += "<wpt lat=\"47." + std::to_string(i) + "\" lon=\"8.5\"><name>W" + std::to_string(i) + "</name></wpt>\n";
    return WriteFile(stem, xml + "</gpx>\n");
}

// Keeps the order of the stored waypoints, so comparing the result checks the sequence as well as
// the set of labels.
std::vector<std::string> LabelsOf(const std::vector<sim::StoredWaypoint>& stored) {
    std::vector<std::string> labels;
    for (const sim::StoredWaypoint& w : stored) labels.push_back(w.label);
    return labels;
}

// The receiver's Transfer Acks after its verdicts, or none at all: every item is still told
// its own verdict, as the receiver stored it.
TEST(DeviceCommands, SendHearsEachVerdictWhateverBecomesOfTheAcks) {
    ASSERT_FALSE(Bus().empty());
    // The receiver is created inside the loop, so each round starts with an empty memory, and the
    // first receiver is gone before another with the same name appears.
    for (bool acksLost : {false, true}) {
        SCOPED_TRACE(acksLost ? "acks lost" : "acks after the verdicts");
        sim::Config config = ReceiverConfig();
        config.refusedLabels.insert("W2");
        // The two faults exclude each other: the first round delivers the acknowledgements late,
        // the second discards them.
        config.faults.acksAfterAnswers = !acksLost;
        config.faults.dropAcks = acksLost;
        sim::VirtualBusReceiver receiver(Bus(), "acks", config);
        std::string file = PlainWaypoints("send_acks", 4);
        SendOptions options;
        options.files = {file};
        std::ostringstream out, err;
        // The 1 comes from the refusal of W2, not from the missing acknowledgements, as the count
        // of 0 failures below confirms.
        EXPECT_EQ(RunSend(options, out, err, DispatchOwnerThreadMessages), 1);
        std::remove(file.c_str());
        // The refused item sits between accepted ones. If a late acknowledgement shifted the
        // verdicts by one item, W1 or W3 would be reported as refused instead of W2.
        for (const char* line : {"sent waypoint W1 (", "refused waypoint W2 (", "sent waypoint W3 (",
                                 "sent waypoint W4 (", "Sent 3, refused 1, failed 0.\n"})
            EXPECT_THAT(out.str(), HasSubstr(line));
        EXPECT_EQ(LabelsOf(receiver.GetFirmware().Waypoints()), (std::vector<std::string>{"W1", "W3", "W4"}));
    }
}

// The send says once that elevations stay behind, and a label cut before a space is stored
// without it, as the dry run shows.
TEST(DeviceCommands, SendSaysElevationsStayBehindAndStoresCutLabelsTrimmed) {
    ASSERT_FALSE(Bus().empty());
    sim::VirtualBusReceiver receiver(Bus(), "elevations", ReceiverConfig());
    // In the file a space and more words follow these thirty letters. A cut just after that space
    // would leave a blank at the end of the label; the label expected below is the thirty letters
    // alone.
    const std::string name30(30, 'N');
    std::string file = WriteFile("send_elevations", "<gpx xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
        "<wpt lat=\"47.5\" lon=\"7.5\"><ele>1200</ele><name>GC1HIGH</name>"
        "<extensions><groundspeak:cache xmlns:groundspeak=\"http://www.groundspeak.com/cache/1/0\">"
        "<groundspeak:name>" + name30 + " on the ridge</groundspeak:name></groundspeak:cache></extensions></wpt>\n"
        "<wpt lat=\"47.6\" lon=\"7.6\"><ele>410</ele><name>VALLEY</name></wpt>\n"
        "<wpt lat=\"47.7\" lon=\"7.7\"><name>FLAT</name></wpt>\n</gpx>\n");
    SendOptions options;
    options.files = {file};
    // Makes the cache's long name the label in place of GC1HIGH. The two plain waypoints have no
    // cache name and keep their GPX names, as the stored labels show.
    options.label = LabelChoice::Name;
    std::ostringstream out, err;
    EXPECT_EQ(RunSend(options, out, err, DispatchOwnerThreadMessages), 0) << err.str();
    std::remove(file.c_str());

    const std::string said = "qxlink: 2 of the 3 items have an elevation; elevations are not sent, and the receiver "
                             "stores 0 in their place.\n";
    const std::string messages = err.str();
    // Must come before the comparison of find with rfind: if the sentence were missing, both would
    // return npos, compare equal and let the test pass.
    ASSERT_NE(messages.find(said), std::string::npos) << messages;
    // The first and the last occurrence are the same one, so the sentence is said once for the
    // batch and not once per item.
    EXPECT_EQ(messages.find(said), messages.rfind(said));
    EXPECT_THAT(out.str(), HasSubstr("Sent 3, refused 0, failed 0.\n"));
    std::vector<sim::StoredWaypoint> stored = receiver.GetFirmware().Waypoints();
    EXPECT_EQ(LabelsOf(stored), (std::vector<std::string>{name30, "VALLEY", "FLAT"}));
    // The file gives 1200 and 410 for two of these, yet all three are held with 0, which is what
    // the message promised.
    for (const sim::StoredWaypoint& w : stored) EXPECT_EQ(w.elevation, 0) << w.label;
}

// A failure that every later item would meet ends the batch at once, with the counts.
TEST(DeviceCommands, SendStopsAtTheFirstFailureThatWouldRepeat) {
    ASSERT_FALSE(Bus().empty());
    // In both cases W1 and W2 are stored and W3 meets the fault. With a capacity of 2, W3 is
    // refused; with the unplug at the third Input Waypoint message, W3 fails. Either way W4 to W6
    // are not tried, so the counts add up to 6.
    struct Case {
        const char* name;
        size_t capacity;
        // 0 means the receiver stays connected; any other number says at which Input Waypoint
        // message it disappears.
        unsigned unplugAfterInputWaypoint;
        const char* stopped;
        const char* summary;
        const char* itemMessage;
    } cases[] = {
        {"full", 2, 0, "Stopped after 3 of 6 items because the receiver's memory is full; the other 3 were not sent.",
         "Sent 2, refused 1, failed 0, not sent 3.\n", "memory is full"},
        {"unplugged", 100, 3,
         "Stopped after 3 of 6 items because the receiver is no longer available; the other 3 were not sent.",
         "Sent 2, refused 0, failed 1, not sent 3.\n", "The receiver is no longer available. Check that the receiver"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Config config = ReceiverConfig();
        config.capacity = c.capacity;
        if (c.unplugAfterInputWaypoint) {
            config.faults.unplugAfter.messageId = sim::kMsgInputWaypoint;
            config.faults.unplugAfter.occurrence = c.unplugAfterInputWaypoint;
        }
        sim::VirtualBusReceiver receiver(Bus(), std::string("stop-") + c.name, config);
        std::string file = PlainWaypoints(std::string("stop_") + c.name, 6);
        SendOptions options;
        options.files = {file};
        std::ostringstream out, err;
        EXPECT_EQ(RunSend(options, out, err, DispatchOwnerThreadMessages), 1);
        std::remove(file.c_str());
        EXPECT_THAT(err.str(), HasSubstr(c.stopped));
        EXPECT_THAT(err.str(), HasSubstr("W3 (" + file + ", line 4): "));
        EXPECT_THAT(err.str(), HasSubstr(c.itemMessage));
        // A command line has no Help button, so wording that points to one must not reach the
        // error output.
        EXPECT_THAT(err.str(), Not(HasSubstr("Click the Help button")));
        EXPECT_THAT(out.str(), HasSubstr(c.summary));
        EXPECT_THAT(out.str(), Not(HasSubstr(" W4 ")));  // nothing is tried after the stop
        // Read from the simulated receiver itself, which can still be asked for its contents after
        // the simulated unplugging.
        EXPECT_EQ(LabelsOf(receiver.GetFirmware().Waypoints()), (std::vector<std::string>{"W1", "W2"}));
    }
}

TEST(DeviceCommands, InterruptFinishesTheItemInFlightAndReportsTheRest) {
    ASSERT_FALSE(Bus().empty());
    sim::VirtualBusReceiver receiver(Bus(), "interrupt", ReceiverConfig());
    std::string file = PlainWaypoints("interrupt", 4);
    SendOptions options;
    options.files = {file};
    std::ostringstream out, err;
    int pumped = 0;
    // Between items 2 and 3, as Ctrl-C during item 2 would be seen.
    Pump pump = [&pumped] {
        DispatchOwnerThreadMessages();
        // Raised from inside the pump, which RunSend calls during the batch, so the request
        // arrives at a fixed point without a real signal. W2 must still be finished and reported;
        // W3 and W4 then count as not sent.
        if (++pumped == 2) RequestInterrupt();
    };
    int status = RunSend(options, out, err, pump);
    // The request is state shared by the whole process. Left set, it would interrupt the sends of
    // tests that run later in the same program.
    ClearInterruptRequest();
    std::remove(file.c_str());
    EXPECT_EQ(status, kInterruptedStatus);
    EXPECT_THAT(out.str(), HasSubstr("sent waypoint W2 ("));
    EXPECT_THAT(out.str(), HasSubstr("Sent 2, refused 0, failed 0, not sent 2.\n"));
    EXPECT_THAT(err.str(), HasSubstr("Interrupted after 2 of 4 items; the other 2 were not sent."));
    EXPECT_EQ(LabelsOf(receiver.GetFirmware().Waypoints()), (std::vector<std::string>{"W1", "W2"}));
}

// What an output stream had handed on when each item began.
class FlushRecordingBuffer : public std::stringbuf {
public:
    // A copy of the text as of the last flush. Characters written since then are in the buffer
    // itself but not here, and that difference is what the test below observes.
    std::string flushed;

protected:
    // Flushing the stream ends up here. The buffer is copied, not emptied, so the copy holds all
    // text from the start up to this flush. Returning 0 reports success; -1 would put the stream
    // into a failed state.
    int sync() override {
        flushed = str();
        return 0;
    }
};

// A second Ctrl-C ends qxlink without its summary: each item's line must already have left.
TEST(DeviceCommands, EachItemsLineIsFlushedBeforeTheNextItem) {
    ASSERT_FALSE(Bus().empty());
    sim::VirtualBusReceiver receiver(Bus(), "flush", ReceiverConfig());
    std::string file = PlainWaypoints("flush", 3);
    SendOptions options;
    options.files = {file};
    FlushRecordingBuffer buffer;
    // A plain ostream over the recording buffer. The buffer is declared first so that it outlives
    // the stream that points to it.
    std::ostream out(&buffer);
    std::ostringstream err;
    std::vector<std::string> flushedAtEachItem;
    Pump pump = [&] {
        DispatchOwnerThreadMessages();
        // Takes a snapshot of what had been flushed at this moment; text that was merely written
        // would not be in it.
        flushedAtEachItem.push_back(buffer.flushed);
    };
    EXPECT_EQ(RunSend(options, out, err, pump), 0) << err.str();
    std::remove(file.c_str());
    // The pump runs once per item here, and the indexing below needs all three snapshots. The
    // first is not examined, since no item had been reported by then.
    ASSERT_EQ(flushedAtEachItem.size(), 3u);
    EXPECT_THAT(flushedAtEachItem[1], HasSubstr("sent waypoint W1 ("));
    EXPECT_THAT(flushedAtEachItem[2], HasSubstr("sent waypoint W2 ("));
}

// The receiver goes away in the middle of a download: the command ends then, not 20 s later,
// and keeps what arrived.
TEST(DeviceCommands, ReceiveEndsWhenTheReceiverIsUnpluggedAndKeepsWhatArrived) {
    ASSERT_FALSE(Bus().empty());
    sim::Config config = ReceiverConfig();
    // The host acknowledges the Output Version, then every Output Waypoint: the fourth
    // acknowledgement is the third waypoint's.
    config.faults.unplugAfter.messageId = sim::kMsgTransferAck;
    config.faults.unplugAfter.occurrence = 4;
    sim::VirtualBusReceiver receiver(Bus(), "receive-unplug", config);
    // Eight waypoints, well beyond the third at which the receiver vanishes, so the download is
    // certain to be cut short. Latitudes 41 to 48 tie each record to its label.
    for (int i = 1; i <= 8; ++i) {
        sim::StoredWaypoint w;
        w.label = "R" + std::to_string(i);
        w.latitude = sim::StoredWaypoint::FromDegrees(40 + i);
        receiver.GetFirmware().StoreWaypoint(w);
    }
    std::string path = ::testing::TempDir() + "partial_" + std::to_string(::getpid()) + ".gpx";
    std::ostringstream out, err;
    EXPECT_EQ(RunReceive(path, out, err), 1);
    EXPECT_THAT(err.str(), HasSubstr("The receiver was unplugged before the download was complete."));
    EXPECT_THAT(err.str(), HasSubstr("the download is incomplete."));
    // An unplugged receiver must be noticed as such; a message about 20 seconds would mean that
    // the command had waited for its timeout instead.
    EXPECT_THAT(err.str(), Not(HasSubstr("20 seconds")));
    GpxDocument doc = ReadGpxFile(path);
    std::remove(path.c_str());
    // How many waypoints got through before the unplugging was noticed is not fixed, so a range is
    // accepted and the number found in the file is used for the checks that follow.
    ASSERT_GE(doc.waypoints.size(), 1u);
    ASSERT_LT(doc.waypoints.size(), 8u);
    EXPECT_THAT(err.str(), HasSubstr("The " + std::to_string(doc.waypoints.size()) + " waypoints received"));
    // What was kept must be an unbroken run from the start, R1, R2 and so on, with matching
    // latitudes: nothing skipped, repeated or mixed up.
    for (std::size_t i = 0; i < doc.waypoints.size(); ++i) {
        EXPECT_EQ(doc.waypoints[i].name, "R" + std::to_string(i + 1));
        EXPECT_NEAR(doc.waypoints[i].latitude, 41.0 + static_cast<double>(i), 1e-6);
    }
}

// Waypoints the library could not decode (here: a month no calendar has) are dropped on the
// way; the download still ends with Transfer Complete. What the receiver announced and what
// arrived must not differ without a word: the summary counts them, names them, and the exit
// status says the download is not whole. The first and the last waypoint are among them, so
// neither end of the numbering hides a drop.
TEST(DeviceCommands, ReceiveSaysWhichAnnouncedWaypointsWereDroppedAndFails) {
    ASSERT_FALSE(Bus().empty());
    sim::VirtualBusReceiver receiver(Bus(), "receive-dropped", ReceiverConfig());
    const std::vector<int> unreadable = {1, 4, 5};
    for (int i = 1; i <= 5; ++i) {
        sim::StoredWaypoint w;
        w.label = "D" + std::to_string(i);
        w.latitude = sim::StoredWaypoint::FromDegrees(40 + i);
        // The simulated receiver stores month 13 without complaint; the record becomes unreadable
        // when the computer decodes it. Waypoints 2 and 3 keep a valid time.
        if (std::find(unreadable.begin(), unreadable.end(), i) != unreadable.end()) w.time.month = 13;
        receiver.GetFirmware().StoreWaypoint(w);
    }
    std::string path = ::testing::TempDir() + "dropped_" + std::to_string(::getpid()) + ".gpx";
    std::ostringstream out, err;
    // The status is 1 even though a file was written: the two readable waypoints are kept, but the
    // download is not reported as whole.
    EXPECT_EQ(RunReceive(path, out, err), 1);
    EXPECT_THAT(err.str(), HasSubstr("3 of the 5 waypoints the receiver announced were dropped: what the "
                                     "receiver sent for them could not be read as a waypoint"));
    EXPECT_THAT(err.str(), HasSubstr("Their numbers are 1, 4 and 5."));
    EXPECT_THAT(err.str(), HasSubstr("Received 2 of the 5 waypoints on the receiver QX 320 and wrote them to \"" +
                                     path + "\"; 3 were dropped because they could not be read."));
    GpxDocument doc = ReadGpxFile(path);
    std::remove(path.c_str());
    ASSERT_EQ(doc.waypoints.size(), 2u);
    EXPECT_EQ(doc.waypoints[0].name, "D2");
    EXPECT_EQ(doc.waypoints[1].name, "D3");
}

TEST(DeviceCommands, DroppedSentenceNamesTheFirstTenAndCountsTheRest) {
    std::vector<uint32_t> missing;
    // Twelve even numbers, 2 to 24. The first ten end at 20, so 22 and 24 are counted as the 2
    // more.
    for (uint32_t i = 1; i <= 12; ++i) missing.push_back(i * 2);
    EXPECT_THAT(DroppedSentence(missing, 30),
                HasSubstr("Their numbers are 2, 4, 6, 8, 10, 12, 14, 16, 18, 20 and 2 more."));
    // With one number the sentence changes to the singular throughout: was for were, it for them,
    // and Its number is. The second argument is the total the receiver announced.
    EXPECT_THAT(DroppedSentence({7}, 9), HasSubstr("1 of the 9 waypoints the receiver announced was dropped: "
                                                   "what the receiver sent for it could not"));
    EXPECT_THAT(DroppedSentence({7}, 9), HasSubstr("Its number is 7."));
}

// A second download to the same name replaces the first (Windows' C rename would refuse and
// lose the download), and a name beyond ASCII is the file the user named, on every platform.
TEST(DeviceCommands, ReceiveReplacesAnExistingFileOfAnyName) {
    ASSERT_FALSE(Bus().empty());
    sim::VirtualBusReceiver receiver(Bus(), "receive-replace", ReceiverConfig());
    sim::StoredWaypoint w;
    w.label = "KEPT";
    w.latitude = sim::StoredWaypoint::FromDegrees(47.5);
    receiver.GetFirmware().StoreWaypoint(w);
    const std::string stem = ::testing::TempDir() + std::to_string(::getpid());
    // The second name contains an umlaut and Cyrillic letters, written as UTF-8 bytes so that the
    // encoding of the source file plays no part.
    for (const std::string& path : {stem + "_stored.gpx", stem + "_M\xC3\xBCller \xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0.gpx"}) {
        SCOPED_TRACE(path);
        // Tells the library that the bytes are UTF-8. Built directly from the string, the path
        // would be read in the local code page on Windows and name a different file.
        const std::filesystem::path file = std::filesystem::u8path(path);
        // Puts older content in place first, so the download has something to replace.
        std::ofstream(file) << "an earlier download";
        std::ostringstream out, err;
        EXPECT_EQ(RunReceive(path, out, err), 0) << err.str();
        std::ostringstream written;
        written << std::ifstream(file, std::ios::binary).rdbuf();
        EXPECT_THAT(written.str(), HasSubstr("<name>KEPT</name>"));
        const std::string name = file.filename().u8string();
        for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
            const std::string other = entry.path().filename().u8string();
            // Looks for a leftover temporary file: the finished name, a dot, anything, then .part.
            // The finished file itself is not longer than its own name and so does not match. The
            // check for more than 5 characters keeps the subtraction of 5 from wrapping around.
            EXPECT_FALSE(other.size() > name.size() && other.compare(0, name.size() + 1, name + ".") == 0 &&
                         other.size() > 5 && other.compare(other.size() - 5, 5, ".part") == 0)
                << other << " was left behind";
        }
        // With an error code the removal reports a problem quietly instead of throwing out of the
        // test.
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    }
}

// Said before the download, not after it: a long download would otherwise be lost.
TEST(DeviceCommands, OutputFileThatCannotBeWrittenGivesTheSystemsReasonBeforeDownloading) {
    ASSERT_FALSE(Bus().empty());
    sim::VirtualBusReceiver receiver(Bus(), "receive-o", ReceiverConfig());
    sim::StoredWaypoint w;
    w.label = "ONE";
    receiver.GetFirmware().StoreWaypoint(w);
    // Trailing separators are stripped below so that the path names the folder itself and appears
    // in the message exactly as the test expects it.
    std::string folder = ::testing::TempDir();
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    const std::pair<std::string, std::string> cases[] = {
        {"/nonexistent-directory/stored.gpx", "No such file or directory."},
        {folder, "Is a directory."},  // found by the rename only, after the download, before
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        std::ostringstream out, err;
        EXPECT_EQ(RunReceive(c.first, out, err), 1);
        EXPECT_THAT(err.str(), HasSubstr("The file \"" + c.first + "\" could not be written: " + c.second));
        // The command must not announce received waypoints when no file holds them.
        EXPECT_THAT(err.str(), Not(HasSubstr("Received")));
    }
}

TEST(DeviceCommands, ListShowsThePlatformsViewAndTheIdentification) {
    ASSERT_FALSE(Bus().empty());
    sim::VirtualBusReceiver receiver(Bus(), "list", ReceiverConfig());
    std::ostringstream out, err;
    EXPECT_EQ(RunList(out, err), 0);
    std::string text = out.str();
    // The identifier and the path belong to this run's receiver, so they are asked from it and not
    // written out as constants.
    EXPECT_THAT(text, HasSubstr(receiver.InstanceId() + "\n  path:          " + receiver.SocketPath() + "\n"));
    EXPECT_THAT(text, HasSubstr("  serial:        QXTEST42\n"));
    EXPECT_THAT(text, HasSubstr("  model:         QX 320\n"));
    EXPECT_THAT(text, HasSubstr("  firmware:      2.5.120000\n"));
    // Goes with the firmware version above it: 799 is the limit that ReceiverConfig notes for
    // 2.5.120000.
    EXPECT_THAT(text, HasSubstr("  comment limit: 799 characters\n"));
}

TEST(DeviceCommands, ListIdentifiesALoneReceiverWithoutAUsbSerialString) {
    ASSERT_FALSE(Bus().empty());
    sim::BusOptions options;
    // Starts from the same identity as the receiver, so the missing serial string is the one thing
    // that differs from an ordinary device.
    sim::HidStrings strings = sim::HidStrings::FromIdentity(ReceiverConfig().identity);
    strings.serial.reset();
    options.strings = strings;
    sim::VirtualBusReceiver receiver(Bus(), "noserial", ReceiverConfig(), options);
    std::ostringstream out, err;
    EXPECT_EQ(RunList(out, err), 0);
    std::string text = out.str();
    // The identity in the receiver's configuration still has the serial QXTEST42. The dash shows
    // that this line is filled from the USB string, while model and firmware still appear without
    // a serial to match the device by.
    EXPECT_THAT(text, HasSubstr("  serial:        -\n"));
    EXPECT_THAT(text, HasSubstr("  model:         QX 320\n"));
    EXPECT_THAT(text, HasSubstr("  firmware:      2.5.120000\n"));
}

}  // namespace
}  // namespace qxlink
