/*
 * Exercises the parser from both ends: hand-built frames are fed in as read packets, and the
 * results are taken from a recording listener, a recording observer, captured standard error and
 * the requests a test writer records. The fixture wires one parser to its listener and observer,
 * and the payload builders produce valid messages that a test then bends in one place. Tests that
 * must show that nothing was queued send a marker request afterwards and check that it is the
 * first or next record. The final group uses parsers of its own to look at queueing alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "MessageIds.h"
#include "ParserTestSupport.h"
#include "Requests.h"
#include "dmGantry/ContractErrors.h"

using namespace dmGantry;
using namespace dmGantry::strata;
using qxtest::Bytes;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// The observer is registered before any test body runs, so it counts as registered ahead of every
// request a test sends.
class ParserTest : public testing::Test {
protected:
    ParserTest() : parser(&listener) { parser.AddTransferObserver(&observer); }

    // Feeds a frame and returns what the parser wrote to standard error meanwhile. Tests compare
    // it, or call this just to keep the expected traces out of the test log.
    std::string FeedCapturing(const Bytes& frame) {
        CaptureStderr();
        qxtest::Feed(parser, frame);
        return GetCapturedStderr();
    }

    // Plays the receiver's version reply, which sets the serial number carried by later events.
    // The default build, 127424, is the lowest non-zero one that turns on both comment features.
    void Identify(const std::string& firmware = "2.5.127424", const std::string& serial = "QX0001") {
        FeedCapturing(qxtest::VersionFrame(firmware, serial));
    }

    // Declared ahead of the parser, so they are destroyed after it and its pointers to them stay
    // valid for its whole life.
    qxtest::RecordingListener listener;
    qxtest::RecordingObserver observer;
    StrataParser parser;
};

Bytes Filled(size_t size, uint8_t fill = 0) { return Bytes(size, fill); }

// The defaults describe a valid message with no comment. The comment's length and text are set
// separately, so a test can announce -1, or a length with no text behind it.
struct WaypointFields {
    uint32_t total = 1, position = 1;
    uint8_t year = 124, month = 3, day = 5, hour = 6, minute = 7, second = 8;
    // Units of 1e-8 radian, close to a quarter turn north and a half turn west: 90 and -180
    // degrees.
    int32_t latitude = 157079632, longitude = -314159265, elevation = -12;
    uint8_t symbol = 7;
    std::string label = "HOME";
    int16_t commentLength = 0;
    std::string comment;
};

// Lays out the bytes as ProcessWaypointMessage reads them. The default label gives 29 fixed bytes,
// 5 for "HOME" and its terminator, 2 for the comment length and 1 closing zero: 37 in all.
Bytes OutputWaypointPayload(const WaypointFields& f) {
    Bytes payload(29, 0);
    qxtest::PutU32(payload, 0, f.total);
    qxtest::PutU32(payload, 4, f.position);
    payload[8] = f.year;
    payload[9] = f.month;
    payload[10] = f.day;
    payload[11] = f.hour;
    payload[12] = f.minute;
    payload[13] = f.second;
    qxtest::PutU32(payload, 14, static_cast<uint32_t>(f.latitude));
    qxtest::PutU32(payload, 18, static_cast<uint32_t>(f.longitude));
    qxtest::PutU32(payload, 22, static_cast<uint32_t>(f.elevation));
    payload[27] = f.symbol;
    payload[28] = static_cast<uint8_t>(f.label.size() + 1);
    payload.insert(payload.end(), f.label.begin(), f.label.end());
    payload.push_back(0);
    // Low byte first; -1 becomes FF FF, which the parser reads back as a negative length.
    payload.push_back(static_cast<uint8_t>(f.commentLength));
    payload.push_back(static_cast<uint8_t>(static_cast<uint16_t>(f.commentLength) >> 8));
    payload.insert(payload.end(), f.comment.begin(), f.comment.end());
    payload.push_back(0);
    return payload;
}

// The first number is the chunk index and decides between replacing and appending. The total is
// fixed at 2, which the parser does not read.
Bytes OutputCommentPayload(uint16_t first, const std::string& label, const std::string& text) {
    Bytes payload(5, 0);
    qxtest::PutU16(payload, 0, first);
    qxtest::PutU16(payload, 2, 2);
    payload[4] = static_cast<uint8_t>(label.size() + 1);
    payload.insert(payload.end(), label.begin(), label.end());
    payload.push_back(0);
    // Just the low byte of the text length is filled in, so the text has to stay below 255
    // characters.
    payload.push_back(static_cast<uint8_t>(text.size() + 1));
    payload.push_back(0);
    payload.insert(payload.end(), text.begin(), text.end());
    payload.push_back(0);
    return payload;
}

Bytes TransferErrorPayload(uint8_t code, const std::string& text) {
    // One code byte and 128 text bytes, the exact size the handler insists on. A text of 128
    // characters leaves no terminator.
    Bytes payload(129, 0);
    payload[0] = code;
    qxtest::SetText(payload, 1, text);
    return payload;
}

}  // namespace

// ----- packets and reassembly -----

TEST_F(ParserTest, MalformedPacketsAreDroppedWithOneDiagnosticEach) {
    // The rows follow the order of the parser's checks: an empty packet passes silently, one or
    // two bytes without enough content are runts, marker 1 is neither 0x00 nor 0x20, and a count
    // of 10 exceeds the 3 bytes that follow.
    struct Case {
        Bytes packet;
        std::string diagnostic;
    } cases[] = {
        {{0x00, 0x00, 0x11, 0x22}, ""},
        {{0x00}, "StrataParser::ReadAsyncCompleted() received a runt buffer.\n"},
        {{0x00, 0x05}, "StrataParser::ReadAsyncCompleted() received a runt buffer.\n"},
        {{0x01, 0x01, 0xAA},
         "StrataParser::ReadAsyncCompleted() received an invalid start of message marker 1.\n"},
        {{0x00, 0x0A, 1, 2, 3},
         "StrataParser::ReadAsyncCompleted() received an invalid message size (msgsiz=10, bfrsiz=3).\n"},
    };
    for (const Case& c : cases) {
        CaptureStderr();
        qxtest::FeedPacket(parser, c.packet);
        EXPECT_EQ(c.diagnostic, GetCapturedStderr());
    }
}

TEST_F(ParserTest, DroppedPacketsLeaveAPartialFrameInPlace) {
    Bytes frame = qxtest::VersionFrame("1.9.3");
    std::vector<boost::shared_array<char> > packets = SplitIntoPackets(frame, 64);
    // The frame has 8 header bytes, 180 of payload and 4 at the end. At 62 frame bytes per 64-byte
    // packet, 192 bytes need four packets.
    ASSERT_EQ(4u, packets.size());
    CaptureStderr();
    for (size_t i = 0; i < packets.size(); ++i) {
        packets[i][0] = 0x20;  // the receiver's other marker
        parser.ReadAsyncCompleted(0, reinterpret_cast<const uint8_t*>(packets[i].get()), 64);
        // In the middle of the frame come a packet with a wrong marker and an empty one. Neither
        // may add to or clear the bytes collected so far, or the version would not decode at the
        // end.
        if (i == 1) {
            qxtest::FeedPacket(parser, {0x05, 0x01, 0x00});
            qxtest::FeedPacket(parser, {0x00, 0x00});
        }
    }
    std::string diagnostics = GetCapturedStderr();
    EXPECT_THAT(diagnostics, HasSubstr("invalid start of message marker 5"));
    EXPECT_THAT(diagnostics, HasSubstr("StrataParser::ProcessVersionMessage()\n"));
    ASSERT_EQ(1u, listener.versions.size());
    EXPECT_EQ("1.9.3", listener.versions[0][2]);
}

TEST_F(ParserTest, CorruptedFrameIsReportedWithAHexDumpAndDiscarded) {
    Bytes frame = qxtest::ReceivedFrame(kNavigation, {0x01});
    // The preamble is stored low byte first, so clearing byte 0 turns 0xFEDB into 0xFE00. The size
    // of 13 in the report is the 12 bytes of framing plus one payload byte.
    frame[0] = 0x00;  // preamble 0xFE00
    std::string diagnostics = FeedCapturing(frame);
    EXPECT_EQ(
        "StrataParser::ReadAsyncComplete() received a corrupted message (size=13):\n"
        "Error: Strata message header preamble mismatch pkt 0xFEDB != cal 0xfe00.\n"
        "[00] [0xfe] [0x10] [0xa0] [0x5] [00] [0x10] [0x61] [0x1] [0xff] [0xff] [0xad] [0xbc] \n",
        diagnostics);

    // The buffer was emptied: the next frame stands on its own.
    EXPECT_EQ("StrataParser::ProcessNavigationMessage()\n",
              FeedCapturing(qxtest::ReceivedFrame(kNavigation, {0x01})));
}

TEST_F(ParserTest, FrameWhoseFirstPacketIsShorterThanAHeaderIsDiscarded) {
    CaptureStderr();
    // Five frame bytes do not reach the twelve-byte minimum, so validation throws instead of
    // waiting for more. A first packet has to carry at least that much of its frame.
    qxtest::FeedPacket(parser, {0x20, 0x05, 0xDB, 0xFE, 0x10, 0xA0, 0x05});
    EXPECT_THAT(GetCapturedStderr(),
                HasSubstr("Error: All Strata messages must be at least twelve bytes in length.\n"));
}

// ----- dispatch, acknowledgement and handler checks -----

TEST_F(ParserTest, UnsupportedMessagesAreReportedAndNotAcknowledged) {
    qxtest::WriterHarness harness(parser);
    const uint16_t unsupported[] = {0xB001, 0xB002, 0xB003, 0xB010, 0xB030, 0xB032,
                                    0xB033, 0xB050, 0xB052, 0xB053, 0xB054, 0xC002,
                                    0xC020, 0xC022, 0xC023, 0xC024, 0xD023};
    // The expected text is put together from ReceivableName, so the names in the message table and
    // the parser's texts have to agree. The size of 14 is 12 bytes of framing and 2 of payload.
    for (uint16_t id : unsupported) {
        SCOPED_TRACE(testing::Message() << std::hex << id);
        std::string diagnostics = FeedCapturing(qxtest::ReceivedFrame(id, {0x01, 0x02}));
        std::string expected = std::string("Error: The ") + ReceivableName(id) +
                               " message is not yet supported by the Strata parser.\n";
        EXPECT_THAT(diagnostics, HasSubstr("received a corrupted message (size=14):\n" + expected));
    }
    // Anything acknowledged would have been queued ahead of this request.
    parser.SendVersionRequest();
    // The request is the first record, so the seventeen frames before it queued nothing.
    ASSERT_TRUE(harness.Writer().WaitForRecords(1));
    EXPECT_EQ(kVersion, harness.Writer().Records()[0].messageId);
}

TEST_F(ParserTest, PayloadLengthChecksAcknowledgeFirstWhereTheMessageNeedsIt) {
    qxtest::WriterHarness harness(parser);
    // Each size is one byte off what its handler accepts: one short of the exact size or the
    // minimum, or one over for the completion message. The last column says whether the dispatcher
    // acknowledges that type before the handler looks at it.
    struct Case {
        uint16_t id;
        size_t size;
        const char* trace;
        const char* error;
        bool acknowledged;
    } cases[] = {
        {kVersion, 179, "ProcessVersionMessage", "The Output Version Message must have a 180 byte payload.", true},
        {kTransferAck, 3, "ProcessTransferAckMessage", "The Transfer Ack Message must have a 4 byte payload.", false},
        {kTransferError, 128, "ProcessTransferErrorMessage", "The Transfer Error Message must have a 129 byte payload.", false},
        {kTransferComplete, 2, "ProcessTransferCompleteMessage", "The Transfer Complete Message must have a one byte payload.", false},
        {kOutputWaypoint, 30, "ProcessWaypointMessage", "The Output Waypoint Message must have at least a 31 byte payload.", true},
        {kOutputComment, 8, "ProcessCommentMessage", "The Output Comment Message must have at least a 9 byte payload.", true},
        {kOutputFileHeader, 13, "ProcessFileHeaderMessage", "The Output File Header Message must have at least a 14 byte payload.", true},
    };
    std::vector<Bytes> expectedAcks;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace);
        Bytes payload = Filled(c.size, 0x07);
        std::string diagnostics = FeedCapturing(qxtest::ReceivedFrame(c.id, payload));
        // Position 0 means that the trace comes first, which shows that the handler was reached
        // and that the refusal came from it.
        EXPECT_EQ(0u, diagnostics.find(std::string("StrataParser::") + c.trace + "()\n"));
        EXPECT_THAT(diagnostics, HasSubstr(std::string("\nError: ") + c.error + "\n"));
        // The acknowledgement must quote the checksum of the refused payload itself, although
        // nothing was decoded from it.
        if (c.acknowledged) expectedAcks.push_back(TransferAckPayload(c.id, Checksum(payload.data(), c.size)));
    }
    EXPECT_TRUE(listener.versions.empty());
    EXPECT_TRUE(observer.entries.empty());

    parser.SendVersionRequest();
    // Four of the seven types are acknowledged and the version request comes on top, so five
    // records are awaited.
    ASSERT_TRUE(harness.Writer().WaitForRecords(expectedAcks.size() + 1));
    std::vector<WriteRequest> records = harness.Writer().Records();
    // Send-once requests go to the front of the queue: newest first behind the one in flight.
    std::vector<Bytes> sentAcks;
    for (const WriteRequest& record : records) {
        if (record.messageId != kTransferAck) continue;
        EXPECT_EQ(0, record.maxAttempts);
        sentAcks.push_back(qxtest::PayloadOf(record));
    }
    // Both sides are sorted because the writer's order depends on which request was already in
    // flight; the test is about content and number.
    std::sort(sentAcks.begin(), sentAcks.end());
    std::sort(expectedAcks.begin(), expectedAcks.end());
    EXPECT_EQ(expectedAcks, sentAcks);
}

TEST_F(ParserTest, NavigationAndSatelliteInfoAreOnlyTraced) {
    qxtest::WriterHarness harness(parser);
    EXPECT_EQ("StrataParser::ProcessNavigationMessage()\n",
              FeedCapturing(qxtest::ReceivedFrame(kNavigation, Filled(10))));
    EXPECT_EQ("StrataParser::ProcessSatelliteInfoMessage()\n",
              FeedCapturing(qxtest::ReceivedFrame(kSatelliteInfo, Filled(10))));
    // The request must be the first record: an acknowledgement for either message would have been
    // queued before it.
    parser.SendVersionRequest();
    ASSERT_TRUE(harness.Writer().WaitForRecords(1));
    EXPECT_EQ(kVersion, harness.Writer().Records()[0].messageId);
}

TEST(ParserWithoutListener, ValidatesButDispatchesNothing) {
    StrataParser parser(nullptr);
    qxtest::WriterHarness harness(parser);
    CaptureStderr();
    // Build 0 of 2.5 would switch on both comment features if the frame were dispatched, so the
    // flag staying off shows that the handler did not run. The frame is valid, hence the empty
    // diagnostics.
    qxtest::Feed(parser, qxtest::VersionFrame("2.5.0"));
    EXPECT_EQ("", GetCapturedStderr());
    EXPECT_FALSE(parser.HasCommentContinuation());
    // With no acknowledgement queued ahead of it, this request is the first record.
    parser.SendWaypointRequest();
    ASSERT_TRUE(harness.Writer().WaitForRecords(1));
    EXPECT_EQ(kWaypointRequest, harness.Writer().Records()[0].messageId);
}

// ----- identification -----

TEST_F(ParserTest, OutputVersionPassesFiveTerminatedTexts) {
    // The manufacturer and the serial number fill their 32 and 16 bytes completely and leave no
    // room for a terminator. Without the parser's extra byte these texts would run on past their
    // fields.
    Bytes payload = qxtest::VersionPayload("2.5.0", "SERIAL-16-CHARS!", std::string(32, 'M'));
    FeedCapturing(qxtest::ReceivedFrame(kVersion, payload));
    ASSERT_EQ(1u, listener.versions.size());
    EXPECT_EQ((std::vector<std::string>{std::string(32, 'M'), "QX-20", "2.5.0", "fourth",
                                        "SERIAL-16-CHARS!"}),
              listener.versions[0]);
}

TEST_F(ParserTest, FirmwareBuildsDecideTheCommentFeatures) {
    // The rows stand on both sides of each limit: 126694 and 126695 for continuation, 127423 and
    // 127424 for the marker. A missing build counts as 0 and enables both, while other major or
    // minor numbers enable neither, however high the build.
    struct Case {
        const char* firmware;
        bool continuation;
        bool marker;
    } cases[] = {
        {"2.5.126694", false, false}, {"2.5.126695", true, false}, {"2.5.127423", true, false},
        {"2.5.127424", true, true},   {"2.5.0", true, true},       {"2.5", true, true},
        {"2.6.200000", false, false}, {"2.4.0", false, false},     {"1.5.130000", false, false},
        // Numbers beyond 32 bits stop at the limit instead of wrapping around (to -1, 2 and 5).
        {"2.5.4294967295", true, true}, {"4294967298.5.0", false, false},
        {"2.4294967301.0", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firmware);
        qxtest::RecordingListener freshListener;
        // A new parser for each row, because a flag once switched on would carry over to the next.
        StrataParser fresh(&freshListener);
        CaptureStderr();
        qxtest::Feed(fresh, qxtest::VersionFrame(c.firmware));
        GetCapturedStderr();
        EXPECT_EQ(c.continuation, fresh.HasCommentContinuation());
        EXPECT_EQ(c.marker, fresh.HasContinuationMarker());
    }
}

TEST_F(ParserTest, FeaturesAreNeverSwitchedOffAgain) {
    Identify("2.5.0");
    // Firmware 1.9.3 on its own would enable neither feature. It is still passed to the listener,
    // which is why two versions are counted.
    Identify("1.9.3");
    EXPECT_TRUE(parser.HasCommentContinuation());
    EXPECT_TRUE(parser.HasContinuationMarker());
    EXPECT_EQ(2u, listener.versions.size());
}

TEST_F(ParserTest, OutputVersionAcknowledgesAndEndsTheVersionRequest) {
    // The first write is held, so the version request is in flight while the reply is handled.
    // What gets queued or cancelled meanwhile shows in the order of the records after the release.
    qxtest::WriterHarness harness(parser, /*acknowledging=*/false, /*holdFirstWrite=*/true);
    parser.SendVersionRequest();
    ASSERT_TRUE(harness.Writer().WaitForRecords(1));  // the writer is now busy with it
    Bytes frame = qxtest::VersionFrame("2.5.0");
    FeedCapturing(frame);
    parser.SendFileRequest("marker");
    harness.Writer().Release();
    // The expected order is the request, the acknowledgement and the marker. A version request
    // still alive would be repeated and could take the marker's place.
    ASSERT_TRUE(harness.Writer().WaitForRecords(3));
    std::vector<WriteRequest> records = harness.Writer().Records();
    EXPECT_EQ(kVersion, records[0].messageId);
    EXPECT_EQ(kTransferAck, records[1].messageId);
    // Cuts off the 8 header bytes and the 4 bytes that follow the payload, as the acknowledgement
    // quotes the checksum of the payload alone.
    Bytes payload(frame.begin() + 8, frame.end() - 4);
    EXPECT_EQ(TransferAckPayload(kVersion, Checksum(payload.data(), payload.size())),
              qxtest::PayloadOf(records[1]));
    EXPECT_EQ(kFileRequest, records[2].messageId) << "the version request was not cancelled";
}

TEST_F(ParserTest, TransferAckCancelsTheNamedRequest) {
    qxtest::WriterHarness harness(parser, /*acknowledging=*/false, /*holdFirstWrite=*/true);
    parser.SendWaypointRequest("WP1");
    ASSERT_TRUE(harness.Writer().WaitForRecords(1));
    // The recorded sub-identifier is what a real receiver would send back, so the test takes it
    // from the request instead of computing it.
    WriteRequest sent = harness.Writer().Records()[0];

    Bytes ack(4, 0);
    qxtest::PutU16(ack, 0, kWaypointRequest);
    qxtest::PutU16(ack, 2, static_cast<uint16_t>(sent.subId + 1));  // another frame: no effect
    EXPECT_EQ("StrataParser::ProcessTransferAckMessage()\n",
              FeedCapturing(qxtest::ReceivedFrame(kTransferAck, ack)));
    qxtest::PutU16(ack, 2, sent.subId);
    FeedCapturing(qxtest::ReceivedFrame(kTransferAck, ack));
    parser.SendFileRequest("marker");
    harness.Writer().Release();
    ASSERT_TRUE(harness.Writer().WaitForRecords(2));
    // The marker in second place shows that the waypoint request was not sent again after the
    // matching acknowledgement.
    EXPECT_EQ(kFileRequest, harness.Writer().Records()[1].messageId);
}

// ----- failure counting -----

// The transport's own words for a 2-second read that saw nothing (HidThread), ten in a row:
// a receiver silent for about 20 seconds. Any completed read or write starts the count again,
// and a failure of either direction counts.
TEST_F(ParserTest, TenConsecutiveFailuresAreReportedOnceUntilACompletionClearsTheCount) {
    const icu::UnicodeString timedOut("HID read operation timeout expired.");
    // The parser ignores the arguments of a failed read and just counts the call.
    auto readTimeOuts = [&](int count) {
        for (int i = 0; i < count; ++i) parser.ReadAsyncFailed(-1, timedOut, 0);
    };
    // One short of the limit of ten, so nothing is reported yet; the next failure makes the
    // report.
    readTimeOuts(9);
    EXPECT_EQ(0, listener.failures);
    readTimeOuts(1);
    EXPECT_EQ(1, listener.failures);
    readTimeOuts(5);  // the eleventh and later do not report it again
    EXPECT_EQ(1, listener.failures);

    qxtest::FeedPacket(parser, {0x00, 0x00});  // an empty packet is a completed read
    readTimeOuts(9);
    // Nine failed reads and one failed write reach the limit together, since both directions share
    // one count.
    parser.WriteAsyncFailed(WriteRequest(), "HID write operation timeout expired.", 0);
    EXPECT_EQ(2, listener.failures);

    // A completed write clears the count just as a read does. The two runs of nine with a
    // completion between them make 18 failures without a report, and one more after the second run
    // makes the tenth in a row.
    parser.WriteAsyncCompleted(WriteRequest());
    readTimeOuts(9);
    EXPECT_EQ(2, listener.failures);
    parser.WriteAsyncCompleted(WriteRequest());
    readTimeOuts(9);
    EXPECT_EQ(2, listener.failures);
    readTimeOuts(1);
    EXPECT_EQ(3, listener.failures);
}

// ----- transfer events -----

// A verdict answers the oldest waiting request, even before its Transfer Ack: it reaches the
// observers registered for that request, not one registered for a later request. One that
// comes after a client gave its request up reaches nobody, with a diagnostic that says why.
TEST_F(ParserTest, AVerdictReachesTheObserversOfTheRequestItAnswers) {
    qxtest::WriterHarness harness(parser, /*acknowledging=*/false);
    qxtest::RecordingObserver waiting;
    qxtest::RecordingObserver later;
    parser.AddTransferObserver(&waiting);
    parser.SendWaypointRequest("WP1");
    // Registered after the request was queued, so its mark is newer than the one recorded with
    // that request, and the error that follows is not meant for it.
    parser.AddTransferObserver(&later);
    FeedCapturing(qxtest::ReceivedFrame(kTransferError, TransferErrorPayload(3, "Not found")));
    ASSERT_EQ(1u, waiting.entries.size());
    EXPECT_EQ("Not found", qxtest::Utf8(waiting.entries[0].text));
    EXPECT_EQ(1u, observer.entries.size());
    EXPECT_TRUE(later.entries.empty());
    // Its verdict has arrived, so leaving now gives nothing up. The doubt tested below comes from
    // the other observer alone.
    parser.RemoveTransferObserver(&waiting);

    boost::shared_ptr<StrataWaypoint> waypoint = qxtest::NewWaypoint();
    waypoint->SetLabel("W1");
    // By now the later observer is registered ahead of a request and would be told of its verdict,
    // if it stayed.
    parser.SendWaypointList({waypoint});
    parser.RemoveTransferObserver(&later);  // given up before its verdict
    EXPECT_NE(std::string::npos, FeedCapturing(qxtest::ReceivedFrame(kTransferComplete, {1}))
                                     .find("as one was given up; no request's observer is told"));
    EXPECT_TRUE(later.entries.empty());
    // Still the one entry from the first verdict: while it is unclear which request is answered,
    // even the observer that stayed registered is not told.
    EXPECT_EQ(1u, observer.entries.size());
}

TEST_F(ParserTest, TransferErrorAndCompleteBecomeEvents) {
    Identify("2.5.0", "SN42");
    FeedCapturing(qxtest::ReceivedFrame(kTransferError, TransferErrorPayload(4, "Memory full")));
    // Code 9 lies outside 1 to 6 and is expected as 0; below, status 7 lies outside 1 to 3 and
    // also becomes 0.
    FeedCapturing(qxtest::ReceivedFrame(kTransferError, TransferErrorPayload(9, "")));
    // Fills the text field to its last byte, so the length limit, not a terminator, has to end the
    // text.
    Bytes longText = TransferErrorPayload(1, std::string(128, 'e'));
    FeedCapturing(qxtest::ReceivedFrame(kTransferError, longText));
    FeedCapturing(qxtest::ReceivedFrame(kTransferComplete, {2}));
    FeedCapturing(qxtest::ReceivedFrame(kTransferComplete, {7}));

    ASSERT_EQ(5u, observer.entries.size());
    // Kind 3 is a transfer error and kind 4 a completion. Errors leave the status at 0, and
    // completions leave the code at 0 and the text empty.
    struct Expect {
        int32_t kind, errorCode, status;
        std::string text;
    } expects[] = {
        {3, 4, 0, "Memory full"}, {3, 0, 0, ""}, {3, 1, 0, std::string(128, 'e')}, {4, 0, 2, ""}, {4, 0, 0, ""},
    };
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const auto& entry = observer.entries[i];
        EXPECT_EQ("event", entry.what);
        EXPECT_EQ(expects[i].kind, entry.kind);
        EXPECT_EQ(expects[i].errorCode, entry.errorCode);
        EXPECT_EQ(expects[i].status, entry.completionStatus);
        EXPECT_EQ(expects[i].text, qxtest::Utf8(entry.text));
        EXPECT_EQ("SN42", qxtest::Utf8(entry.serial));
    }
}

// ----- received waypoints -----

TEST_F(ParserTest, WaypointWithInlineCommentIsDeliveredAtOnceFullyDecoded) {
    Identify("2.5.0", "SN1");
    WaypointFields fields;
    fields.total = 4;
    fields.position = 2;
    // Five characters and a terminator. A positive length marks the comment as inline, so the
    // waypoint is delivered without a second message.
    fields.commentLength = 6;
    fields.comment = "caf\xe9!";
    std::string diagnostics = FeedCapturing(qxtest::ReceivedFrame(kOutputWaypoint, OutputWaypointPayload(fields)));
    EXPECT_EQ("StrataParser::ProcessWaypointMessage()\n", diagnostics);

    ASSERT_EQ(1u, observer.entries.size());
    const auto& entry = observer.entries[0];
    EXPECT_EQ("waypoint", entry.what);
    // Observers get the position before the total, although the payload stores them the other way
    // round.
    EXPECT_EQ(2u, entry.first);
    EXPECT_EQ(4u, entry.second);
    EXPECT_EQ("SN1", qxtest::Utf8(entry.serial));
    const Waypoint& waypoint = *entry.waypoint;
    EXPECT_EQ("HOME", qxtest::Utf8(waypoint.GetLabel()));
    // Byte E9 is an accented e in Latin-1 and becomes the two bytes C3 A9 in UTF-8, which shows
    // that the text was converted and not copied.
    EXPECT_EQ("caf\xc3\xa9!", qxtest::Utf8(waypoint.GetComment()));
    // One receiver unit is about 5.7e-7 degrees, so the tolerance allows for the angle having been
    // cut to whole units.
    EXPECT_NEAR(90.0, waypoint.GetLatitude(), 1e-6);
    EXPECT_NEAR(-180.0, waypoint.GetLongitude(), 1e-6);
    EXPECT_EQ(-12.0, waypoint.GetElevation());  // below sea level stays below
    EXPECT_EQ(7, waypoint.GetSymbol());
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> time(waypoint.GetTime().clone());
    EXPECT_EQ(2024, time->get(UCAL_YEAR, status));
    // ICU counts months from 0, so month byte 3 has to come back as March.
    EXPECT_EQ(UCAL_MARCH, time->get(UCAL_MONTH, status));
    EXPECT_EQ(5, time->get(UCAL_DAY_OF_MONTH, status));
    EXPECT_EQ(6, time->get(UCAL_HOUR_OF_DAY, status));
    EXPECT_EQ(7, time->get(UCAL_MINUTE, status));
    EXPECT_EQ(8, time->get(UCAL_SECOND, status));
    // The message carries no milliseconds, so any other value would be left over from the time at
    // which the calendar was created.
    EXPECT_EQ(0, time->get(UCAL_MILLISECOND, status));
    EXPECT_TRUE(U_SUCCESS(status));
}

TEST_F(ParserTest, WaypointWithoutCommentWaitsForTheNextWaypointOrTransferComplete) {
    WaypointFields first;
    first.label = "ONE";
    first.position = 1;
    first.total = 2;
    WaypointFields second = first;
    second.label = "TWO";
    second.position = 2;
    second.commentLength = -1;  // comment follows in Output Comment messages

    FeedCapturing(qxtest::ReceivedFrame(kOutputWaypoint, OutputWaypointPayload(first)));
    // The comment length is 0, so the waypoint waits; comment messages might still follow.
    EXPECT_TRUE(observer.entries.empty());
    FeedCapturing(qxtest::ReceivedFrame(kOutputWaypoint, OutputWaypointPayload(second)));
    // The arrival of the second waypoint releases the first, while the second becomes the pending
    // one.
    ASSERT_EQ(1u, observer.entries.size());
    EXPECT_EQ("ONE", qxtest::Utf8(observer.entries[0].waypoint->GetLabel()));

    FeedCapturing(qxtest::ReceivedFrame(kOutputComment, OutputCommentPayload(0, "TWO", "abc")));
    FeedCapturing(qxtest::ReceivedFrame(kOutputComment, OutputCommentPayload(1, "TWO", "def")));
    FeedCapturing(qxtest::ReceivedFrame(kTransferComplete, {1}));
    // The completion adds two entries, first the waypoint with both chunks joined and then the
    // event.
    ASSERT_EQ(3u, observer.entries.size());
    EXPECT_EQ("waypoint", observer.entries[1].what);
    EXPECT_EQ(2u, observer.entries[1].first);
    EXPECT_EQ("TWO", qxtest::Utf8(observer.entries[1].waypoint->GetLabel()));
    EXPECT_EQ("abcdef", qxtest::Utf8(observer.entries[1].waypoint->GetComment()));
    EXPECT_EQ("event", observer.entries[2].what);
    EXPECT_EQ(4, observer.entries[2].kind);

    // Nothing is pending any more, so this completion adds just its own event.
    FeedCapturing(qxtest::ReceivedFrame(kTransferComplete, {1}));
    EXPECT_EQ(4u, observer.entries.size()) << "a delivered waypoint is not delivered again";
}

TEST_F(ParserTest, OutputCommentReplacesOnChunkZeroAndIsCutToTheLimit) {
    // The limit belongs to the waypoints that the listener creates, so the waypoint does the
    // cutting and not the parser.
    listener.limits.maxCommentLength = 5;
    WaypointFields fields;
    FeedCapturing(qxtest::ReceivedFrame(kOutputWaypoint, OutputWaypointPayload(fields)));
    FeedCapturing(qxtest::ReceivedFrame(kOutputComment, OutputCommentPayload(0, "HOME", "old")));
    FeedCapturing(qxtest::ReceivedFrame(kOutputComment, OutputCommentPayload(0, "HOME", "new")));
    FeedCapturing(qxtest::ReceivedFrame(kOutputComment, OutputCommentPayload(1, "HOME", "-tail")));
    FeedCapturing(qxtest::ReceivedFrame(kTransferComplete, {1}));
    ASSERT_EQ(2u, observer.entries.size());
    // The second chunk 0 replaces "old" with "new", appending gives "new-tail", and five
    // characters remain. No waypoint would be delivered if cutting were treated as an error.
    EXPECT_EQ("new-t", qxtest::Utf8(observer.entries[0].waypoint->GetComment()));
}

TEST_F(ParserTest, OutputCommentWithoutPendingWaypointChangesNothing) {
    EXPECT_EQ("StrataParser::ProcessCommentMessage()\n",
              FeedCapturing(qxtest::ReceivedFrame(kOutputComment, OutputCommentPayload(0, "X", "abc"))));
    FeedCapturing(qxtest::ReceivedFrame(kTransferComplete, {1}));
    // The single entry is the completion event: a comment with no waypoint to belong to does not
    // create one.
    ASSERT_EQ(1u, observer.entries.size());
    EXPECT_EQ("event", observer.entries[0].what);
}

TEST_F(ParserTest, PartlyDecodedWaypointIsDroppedWithADiagnostic) {
    // Each row breaks one field of an otherwise valid message. The month is refused by the parser
    // itself, the symbol and the label by the waypoint's setters.
    struct Case {
        const char* what;
        WaypointFields fields;
        std::string diagnostic;
    } cases[3];
    cases[0] = {"unknown month code", WaypointFields(), "Strata::ProcessWaypoint(): Unknown month code [13]\n"};
    cases[0].fields.month = 13;
    cases[1] = {"refused symbol", WaypointFields(),
                "Error: The symbol supplied is not in the list of supported values.\n"};
    cases[1].fields.symbol = 200;
    cases[2] = {"refused label", WaypointFields(),
                "Error: The provided waypoint label was too long for this device.\n"};
    cases[2].fields.label = std::string(33, 'L');
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        qxtest::RecordingListener freshListener;
        // Symbol 7, the default of the builder, has to be in the list, or the month and label rows
        // would meet a refused symbol as well.
        freshListener.limits.supportedSymbols = {0, 1, 2, 7};
        qxtest::RecordingObserver freshObserver;
        StrataParser fresh(&freshListener);
        fresh.AddTransferObserver(&freshObserver);
        // Run both ways because a waypoint with an inline comment would go out at once, while one
        // without would wait for the completion. A dropped one must do neither.
        for (bool inlineComment : {false, true}) {
            c.fields.commentLength = inlineComment ? 2 : 0;
            c.fields.comment = inlineComment ? "c" : "";
            CaptureStderr();
            qxtest::Feed(fresh, qxtest::ReceivedFrame(kOutputWaypoint, OutputWaypointPayload(c.fields)));
            // A chunk for it finds nothing pending, and the end of the transfer delivers nothing.
            qxtest::Feed(fresh, qxtest::ReceivedFrame(kOutputComment, OutputCommentPayload(0, "HOME", "more")));
            qxtest::Feed(fresh, qxtest::ReceivedFrame(kTransferComplete, {1}));
            EXPECT_THAT(GetCapturedStderr(), HasSubstr(c.diagnostic));
        }
        // One completion event for each of the two runs, and no waypoint.
        ASSERT_EQ(2u, freshObserver.entries.size());
        EXPECT_EQ("event", freshObserver.entries[0].what);
        EXPECT_EQ("event", freshObserver.entries[1].what);
    }
}

TEST_F(ParserTest, DroppedWaypointDoesNotTakeTheOneBeforeItAlong) {
    WaypointFields good;
    good.label = "GOOD";
    WaypointFields bad;
    bad.month = 0;
    FeedCapturing(qxtest::ReceivedFrame(kOutputWaypoint, OutputWaypointPayload(good)));
    // The good waypoint is delivered as this message arrives, before the month is looked at, and
    // month 0 then drops just the new one.
    FeedCapturing(qxtest::ReceivedFrame(kOutputWaypoint, OutputWaypointPayload(bad)));
    FeedCapturing(qxtest::ReceivedFrame(kTransferComplete, {1}));
    ASSERT_EQ(2u, observer.entries.size());
    ASSERT_TRUE(observer.entries[0].waypoint);
    EXPECT_EQ("GOOD", qxtest::Utf8(observer.entries[0].waypoint->GetLabel()));
    EXPECT_EQ("event", observer.entries[1].what);
}

TEST_F(ParserTest, LabelLengthRunningPastThePayloadIsRefused) {
    Bytes payload = OutputWaypointPayload(WaypointFields());
    // A label of 200 bytes would put the comment length at byte 229, while the payload ends after
    // 37.
    payload[28] = 200;
    EXPECT_THAT(FeedCapturing(qxtest::ReceivedFrame(kOutputWaypoint, payload)),
                HasSubstr("Error: The Output Waypoint Message is too short for the label length it gives.\n"));
}

// ----- file headers -----

TEST_F(ParserTest, FileHeaderIsPassedOn) {
    Identify("2.5.0", "SN7");
    Bytes payload(5, 0);
    qxtest::PutU16(payload, 0, 0x0102);
    qxtest::PutU16(payload, 2, 0x0304);
    std::string path = "/maps/a.img";
    // The path has 11 characters, so with its terminator the length byte is 12 and the file size
    // starts at byte 17.
    payload[4] = static_cast<uint8_t>(path.size() + 1);
    payload.insert(payload.end(), path.begin(), path.end());
    payload.push_back(0);
    // Low byte first, so these four bytes read as 0x12345678. Four different values would expose a
    // wrong byte order.
    payload.insert(payload.end(), {0x78, 0x56, 0x34, 0x12});
    EXPECT_EQ("StrataParser::ProcessFileHeaderMessage()\n",
              FeedCapturing(qxtest::ReceivedFrame(kOutputFileHeader, payload)));
    ASSERT_EQ(1u, observer.entries.size());
    const auto& entry = observer.entries[0];
    EXPECT_EQ("file", entry.what);
    EXPECT_EQ(0x0102u, entry.first);
    EXPECT_EQ(0x0304u, entry.second);
    EXPECT_EQ("SN7", qxtest::Utf8(entry.serial));
    EXPECT_EQ(path, qxtest::Utf8(entry.text));
    EXPECT_EQ(0x12345678u, entry.size);
}

// ----- queueing of requests -----

TEST(ParserRequests, RequestsBeforeAWriterIsAttachedAreDroppedButStillChecked) {
    qxtest::RecordingListener listener;
    StrataParser parser(&listener);
    parser.SendVersionRequest();
    parser.SendNamedWaypointCommand("early");
    // The path is refused while the payload is built, which happens before the parser finds that
    // it has no writer.
    EXPECT_THROW(parser.SendFileRequest(icu::UnicodeString(std::string(256, 'p').c_str())),
                 dbc::precondition_error);

    qxtest::WriterHarness harness(parser);
    parser.SendFileRequest("after");
    ASSERT_TRUE(harness.Writer().WaitForRecords(1));
    // The first record is the request sent after attaching; the earlier ones were dropped and not
    // kept for later.
    EXPECT_EQ(kFileRequest, harness.Writer().Records()[0].messageId);
}

TEST(ParserRequests, RefusedWaypointRequestNameQueuesNothing) {
    StrataParser parser(nullptr);
    qxtest::WriterHarness harness(parser);
    // The name is refused before anything reaches the queue, so the marker below is the first
    // record.
    EXPECT_THROW(parser.SendWaypointRequest(icu::UnicodeString(std::string(255, 'n').c_str())),
                 dbc::precondition_error);
    parser.SendFileRequest("marker");
    ASSERT_TRUE(harness.Writer().WaitForRecords(1));
    EXPECT_EQ(kFileRequest, harness.Writer().Records()[0].messageId);
}

TEST(ParserRequests, VersionRequestIsAHeaderOnlyFrameWithTwelveAttempts) {
    StrataParser parser(nullptr);
    qxtest::WriterHarness harness(parser);
    parser.SendVersionRequest();
    ASSERT_TRUE(harness.Writer().WaitForRecords(1));
    WriteRequest request = harness.Writer().Records()[0];
    EXPECT_EQ(kVersion, request.messageId);
    // An empty payload gives 0, the same value that the parser passes when a version reply cancels
    // this request.
    EXPECT_EQ(0, request.subId);
    EXPECT_EQ(12, request.maxAttempts);
    EXPECT_EQ(64u, request.packetSize);
    ASSERT_EQ(1u, request.packets.size());
    // A packet marker, a count of 8, then the frame: preamble 0xFEDB and identifier 0xA001, low
    // bytes first, a length of 0 and the last two header bytes. No payload or trailer follows, so
    // everything fits into one packet.
    EXPECT_EQ((Bytes{0x00, 0x08, 0xDB, 0xFE, 0x01, 0xA0, 0x00, 0x00, 0x24, 0x61}),
              Bytes(request.packets[0].get(), request.packets[0].get() + 10));
}

TEST(ParserRequests, WaypointListQueuesEachWaypointWithItsCommentChunks) {
    qxtest::RecordingListener listener;
    StrataParser parser(&listener);
    CaptureStderr();
    qxtest::Feed(parser, qxtest::VersionFrame("2.5.127424"));  // both comment features
    GetCapturedStderr();
    // Attached after the version frame, so the acknowledgement of that frame was dropped and the
    // records hold nothing but the list.
    qxtest::WriterHarness harness(parser);

    std::vector<boost::shared_ptr<Waypoint> > list;
    for (const char* label : {"A", "B", "C"}) {
        auto waypoint = qxtest::NewWaypoint();
        waypoint->SetLabel(label);
        list.push_back(waypoint);
    }
    // Long enough to need two comment chunks, on the middle waypoint, so the test can see that
    // they stay between B and C.
    list[1]->SetComment(icu::UnicodeString(std::string(800, 'x').c_str()));
    parser.SendWaypointList(list);

    ASSERT_TRUE(harness.Writer().WaitForRecords(5));
    std::vector<WriteRequest> records = harness.Writer().Records();
    // Positions count from 1 and the total is the length of the list; the chunks sent to a
    // receiver are numbered from 1 as well.
    struct Expect {
        uint16_t id;
        uint32_t first, second;  // (total, position) or (chunk, chunks)
    } expects[] = {{kInputWaypoint, 3, 1}, {kInputWaypoint, 3, 2}, {kInputComment, 1, 2},
                   {kInputComment, 2, 2},  {kInputWaypoint, 3, 3}};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        Bytes payload = qxtest::PayloadOf(records[i]);
        EXPECT_EQ(expects[i].id, records[i].messageId);
        EXPECT_EQ(3, records[i].maxAttempts);
        // Acknowledgements are matched by this value, so it has to be the checksum of the payload
        // that was sent.
        EXPECT_EQ(Checksum(payload.data(), payload.size()), records[i].subId);
        if (expects[i].id == kInputWaypoint) {
            EXPECT_EQ(expects[i].first, ReadU32(&payload[0]));
            EXPECT_EQ(expects[i].second, ReadU32(&payload[4]));
        } else {
            EXPECT_EQ(expects[i].first, ReadU16(&payload[0]));
            EXPECT_EQ(expects[i].second, ReadU16(&payload[2]));
        }
    }
    // The label "B" and its terminator end at byte 30, so the comment length stands at 31. 0xFFFF
    // is the marker that announces the comment in separate messages.
    EXPECT_EQ(0xFFFF, ReadU16(&qxtest::PayloadOf(records[1])[31]));
}

TEST(ParserRequests, LongCommentWithoutContinuationSendsNoChunks) {
    // No version has been received, so both comment features are off.
    StrataParser parser(nullptr);
    qxtest::WriterHarness harness(parser);
    auto waypoint = qxtest::NewWaypoint();
    waypoint->SetComment(icu::UnicodeString(std::string(800, 'x').c_str()));
    parser.SendWaypointList({waypoint});
    parser.SendFileRequest("marker");
    ASSERT_TRUE(harness.Writer().WaitForRecords(2));
    std::vector<WriteRequest> records = harness.Writer().Records();
    EXPECT_EQ(kInputWaypoint, records[0].messageId);
    // An empty label takes just its terminator, which puts the length at 30. It counts 800
    // characters and the terminator, a real length where the other test finds the marker.
    EXPECT_EQ(801, ReadU16(&qxtest::PayloadOf(records[0])[30]));
    // The marker follows the waypoint directly, so no comment chunk was queued between them.
    EXPECT_EQ(kFileRequest, records[1].messageId);
}
