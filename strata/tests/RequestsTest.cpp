/*
 * Pins down the exact bytes that the payload builders produce by comparing them with vectors
 * assembled by hand; no parser or writer takes part. Names and paths that are too long go through
 * a helper that turns the thrown precondition error into its text, so the wording is checked
 * together with the refusal. The waypoint tests move from one fully filled record to empty fields,
 * then to comments around the 799-byte inline limit and their split into chunks, and end with a
 * waypoint whose time cannot be read.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include "ParserTestSupport.h"
#include "Requests.h"
#include "dmGantry/ContractErrors.h"

using namespace dmGantry;
using namespace dmGantry::strata;
using qxtest::Bytes;

namespace {

// Builds count copies of c, decoded as Latin-1 so that one byte becomes one UTF-16 unit and the
// count equals the length the builders measure.
icu::UnicodeString Repeated(char c, int count) {
    return icu::UnicodeString(std::string(count, c).c_str(), "iso-8859-1");
}

// Returns the message of a precondition_error. An action that throws nothing gives an empty text,
// which fails the comparison with the expected message; other exception types pass through to the
// test framework.
std::string PreconditionText(const std::function<void()>& action) {
    try {
        action();
    } catch (const dbc::precondition_error& error) {
        return error.what();
    }
    return "";
}

// The month is ICU's zero-based constant, so March is UCAL_MARCH and not 3.
icu::GregorianCalendar GmtCalendar(int year, int month, int day, int hour, int minute, int second) {
    UErrorCode status = U_ZERO_ERROR;
    // The calendar takes ownership of the zone it is given, while getGMT() returns a shared
    // object, hence the clone.
    icu::GregorianCalendar calendar(icu::TimeZone::getGMT()->clone(), status);
    // A new calendar holds the current time. Clearing it first keeps leftovers such as the
    // milliseconds out of the value.
    calendar.clear();
    calendar.set(year, month, day, hour, minute, second);
    return calendar;
}

}  // namespace

TEST(TransferAckPayload, NamesTheAcknowledgedFrame) {
    // Both numbers go out low byte first: 0xB013 becomes 13 B0 and 0x1234 becomes 34 12.
    EXPECT_EQ((Bytes{0x13, 0xB0, 0x34, 0x12}), TransferAckPayload(0xB013, 0x1234));
}

TEST(NamedWaypointCommandPayload, LayoutForEmptyShortAndFullNames) {
    Bytes empty = NamedWaypointCommandPayload(icu::UnicodeString());
    // The size is fixed at 3 + 64 bytes whatever the name. An empty name also leaves byte 1 at
    // zero, where the other names set it to 1.
    EXPECT_EQ(Bytes(67, 0), empty);

    Bytes shortName = NamedWaypointCommandPayload("abc");
    Bytes expected(67, 0);
    expected[1] = 1;
    expected[3] = 'a';
    expected[4] = 'b';
    expected[5] = 'c';
    EXPECT_EQ(expected, shortName);

    // A name of 64 characters fills its field to the last byte, so no terminating zero follows it.
    Bytes full = NamedWaypointCommandPayload(Repeated('N', 64));
    ASSERT_EQ(67u, full.size());
    EXPECT_EQ(Bytes({0, 1, 0}), Bytes(full.begin(), full.begin() + 3));
    EXPECT_EQ(Bytes(64, 'N'), Bytes(full.begin() + 3, full.end()));
}

TEST(NamedWaypointCommandPayload, RefusesSixtyFiveCharacters) {
    EXPECT_EQ("Waypoint names must be sixty-four characters or less.",
              PreconditionText([] { NamedWaypointCommandPayload(Repeated('N', 65)); }));
}

TEST(WaypointRequestPayload, AllWaypointsCarriesOnlyTheContinuationByte) {
    Bytes without = AllWaypointsRequestPayload(false);
    EXPECT_EQ(Bytes(15, 0), without);
    Bytes with = AllWaypointsRequestPayload(true);
    Bytes expected(15, 0);
    expected[1] = 0xFF;
    EXPECT_EQ(expected, with);
}

TEST(WaypointRequestPayload, OneWaypointByName) {
    Bytes payload = WaypointRequestPayload("WP1", true);
    Bytes expected(14, 0);
    expected[0] = 1;
    expected[1] = 0xFF;
    // The length byte counts the terminator: three characters give 4, and the payload is 14 + 1 +
    // 3 + 1 = 19 bytes long.
    expected.insert(expected.end(), {4, 'W', 'P', '1', 0});
    EXPECT_EQ(expected, payload);
}

TEST(WaypointRequestPayload, NameMustFitTheLengthByte) {
    Bytes longest = WaypointRequestPayload(Repeated('x', 254), false);
    // The 16 bytes around the name are the 14 fixed ones, the length byte and the terminator. With
    // 254 characters the length byte reaches 255, its highest value, so one more character has to
    // be refused.
    EXPECT_EQ(16u + 254u, longest.size());
    EXPECT_EQ(255, longest[14]);
    EXPECT_EQ("A waypoint name must fit in 254 bytes to be requested from a device.",
              PreconditionText([] { WaypointRequestPayload(Repeated('x', 255), false); }));
}

TEST(FileRequestPayload, PathWithoutTerminatorUpTo255Characters) {
    // Unlike waypoint names, a path has no terminator and its length byte counts just the
    // characters. That is why 255 still fits here, giving 2 + 255 = 257 bytes.
    EXPECT_EQ((Bytes{2, 3, 'a', '/', 'b'}), FileRequestPayload("a/b"));
    Bytes longest = FileRequestPayload(Repeated('p', 255));
    EXPECT_EQ(257u, longest.size());
    EXPECT_EQ(255, longest[1]);
    EXPECT_EQ("Device file pathnames must be 255 characters or less.",
              PreconditionText([] { FileRequestPayload(Repeated('p', 256)); }));
}

TEST(InputWaypointPayload, EveryFieldOfOneWaypoint) {
    auto waypoint = qxtest::NewWaypoint();
    waypoint->SetTime(GmtCalendar(2024, UCAL_MARCH, 5, 6, 7, 8));
    waypoint->SetLatitude(90.0);
    waypoint->SetLongitude(-180.0);
    waypoint->SetElevation(-12.7);
    waypoint->SetSymbol(160);
    waypoint->SetLabel(icu::UnicodeString("A").append(static_cast<UChar>(0xE9)));  // Latin-1 on the wire
    waypoint->SetComment("hi");

    Bytes payload = InputWaypointPayload(*waypoint, 3, 2, false);
    Bytes expected(26, 0);
    qxtest::PutU32(expected, 0, 3);
    qxtest::PutU32(expected, 4, 2);
    expected[8] = 124;  // 2024 - 1900
    expected[9] = 3;    // March, counted from 1
    expected[10] = 5;
    expected[11] = 6;
    expected[12] = 7;
    expected[13] = 8;
    // Angles are sent as radians times 1e8, cut toward zero: 90 degrees is 1.5707963267..., hence
    // 157079632, and -180 degrees gives -314159265. The elevation is cut the same way, from -12.7
    // to -12.
    qxtest::PutU32(expected, 14, 157079632u);
    qxtest::PutU32(expected, 18, static_cast<uint32_t>(-314159265));
    qxtest::PutU32(expected, 22, static_cast<uint32_t>(-12));
    // After the two symbol bytes come the label length 3 (two characters and a zero), the label,
    // and then a two-byte comment length, again 3 for "hi" and its zero.
    expected.insert(expected.end(), {0, 160, 3, 'A', 0xE9, 0, 3, 0, 'h', 'i', 0});
    EXPECT_EQ(expected, payload);
    EXPECT_EQ(33u + 2u + 2u, payload.size());
}

TEST(InputWaypointPayload, EmptyLabelIsALengthByteOfOneAndAZero) {
    auto waypoint = qxtest::NewWaypoint();
    Bytes payload = InputWaypointPayload(*waypoint, 1, 1, false);
    ASSERT_EQ(33u, payload.size());
    EXPECT_EQ(1, payload[28]);
    EXPECT_EQ(0, payload[29]);
    EXPECT_EQ(1, ReadU16(&payload[30]));  // an empty comment goes inline
    EXPECT_EQ(0, payload[32]);
}

// Up to 799 bytes the comment travels inside the payload and the field holds its length plus one.
// From 800 on the text is left out, and the field holds 0xFFFF if the marker is allowed, otherwise
// the length plus one, here 801.
TEST(InputWaypointPayload, CommentLengthFieldAroundTheInlineLimit) {
    struct Case {
        int commentBytes;
        bool marker;
        uint16_t field;
        size_t payloadSize;  // label "L"
    } cases[] = {
        {799, false, 800, 34 + 799},
        {799, true, 800, 34 + 799},
        {800, true, 0xFFFF, 34},
        {800, false, 801, 34},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.commentBytes << " bytes, marker " << c.marker);
        auto waypoint = qxtest::NewWaypoint();
        waypoint->SetLabel("L");
        waypoint->SetComment(Repeated('c', c.commentBytes));
        Bytes payload = InputWaypointPayload(*waypoint, 1, 1, c.marker);
        ASSERT_EQ(c.payloadSize, payload.size());
        // The one-character label moves the comment length from offset 30 to 31.
        EXPECT_EQ(c.field, ReadU16(&payload[31]));
        EXPECT_EQ(0, payload.back());
    }
}

TEST(InputCommentPayloads, ChunksOf799WithLabelAndNumbers) {
    auto waypoint = qxtest::NewWaypoint();
    waypoint->SetLabel("L");
    waypoint->SetComment(Repeated('c', 799));
    // A comment that fits inline needs no chunks, so the result is empty and not a single chunk.
    EXPECT_TRUE(InputCommentPayloads(*waypoint).empty());

    // The one differing character at the end shows that the cut falls after byte 799 and that the
    // chunks keep their order.
    waypoint->SetComment(Repeated('c', 799) + Repeated('d', 1));
    std::vector<Payload> chunks = InputCommentPayloads(*waypoint);
    ASSERT_EQ(2u, chunks.size());
    struct Expect {
        uint16_t number;
        uint16_t chunkBytes;
        char content;
    } expects[] = {{1, 799, 'c'}, {2, 1, 'd'}};
    for (size_t i = 0; i < 2; ++i) {
        const Payload& chunk = chunks[i];
        // Nine bytes precede the text: chunk number, chunk count, label length, "L", its zero and
        // the text length. One terminator follows the text.
        ASSERT_EQ(9u + 1u + expects[i].chunkBytes, chunk.size());
        EXPECT_EQ(expects[i].number, ReadU16(&chunk[0]));
        EXPECT_EQ(2, ReadU16(&chunk[2]));
        EXPECT_EQ((Bytes{2, 'L', 0}), Bytes(chunk.begin() + 4, chunk.begin() + 7));
        EXPECT_EQ(expects[i].chunkBytes + 1, ReadU16(&chunk[7]));
        EXPECT_EQ(Bytes(expects[i].chunkBytes, expects[i].content),
                  Bytes(chunk.begin() + 9, chunk.end() - 1));
        EXPECT_EQ(0, chunk.back());
    }
}

namespace {

// A waypoint whose calendar cannot give its fields: a non-lenient calendar holding month 13.
class BrokenTimeWaypoint : public Waypoint {
public:
    BrokenTimeWaypoint() {
        UErrorCode status = U_ZERO_ERROR;
        time_.reset(new icu::GregorianCalendar(icu::TimeZone::getGMT()->clone(), status));
        // Setting a field just stores it. A strict calendar rejects month 13 when the fields are
        // computed, so the error appears inside the payload builder and not in this constructor.
        time_->setLenient(false);
        time_->set(UCAL_MONTH, 13);
    }
    const WaypointLimits* GetLimits() const override { return nullptr; }
    const icu::UnicodeString& GetLabel() const override { return text_; }
    void SetLabel(const icu::UnicodeString&) override {}
    const icu::Calendar& GetTime() const override { return *time_; }
    void SetTime(const icu::Calendar&) override {}
    double GetLatitude() const override { return 0; }
    void SetLatitude(double) override {}
    double GetLongitude() const override { return 0; }
    void SetLongitude(double) override {}
    double GetElevation() const override { return 0; }
    void SetElevation(double) override {}
    int32_t GetSymbol() const override { return 0; }
    void SetSymbol(int32_t) override {}
    int32_t GetColor() const override { return 0; }
    void SetColor(int32_t) override {}
    const icu::UnicodeString& GetComment() const override { return text_; }
    void SetComment(const icu::UnicodeString&) override {}

private:
    std::unique_ptr<icu::Calendar> time_;
    // Serves as both label and comment. It stays empty because the setters ignore their arguments.
    icu::UnicodeString text_;
};

}  // namespace

TEST(InputWaypointPayload, UnreadableTimeTakesTheFallbackDate) {
    BrokenTimeWaypoint waypoint;
    Bytes payload = InputWaypointPayload(waypoint, 1, 1, false);
    // The six time bytes fall back to 17 March 1996, 08:30:00 as a whole, the year again counted
    // from 1900.
    EXPECT_EQ((Bytes{96, 3, 17, 8, 30, 0}), Bytes(payload.begin() + 8, payload.begin() + 14));
}
