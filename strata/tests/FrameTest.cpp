/*
 * Checks the byte layout of a Strata frame and the exact error texts on in-memory buffers, with no
 * transport or parser involved. Frames from EncodeFrame are cut short or altered and passed to
 * ValidateFrame, which either returns a result whose complete flag says whether more bytes are
 * needed, or throws when something is wrong. The last test cuts a frame into packets. The tests
 * share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Checksum.h"
#include "Frame.h"
#include "MessageIds.h"
#include "dmGantry/ContractErrors.h"

using namespace dmGantry::strata;

namespace {

// For a non-empty payload the frame is payloadLength + 12 bytes long. A length of 4 gives 16:
// header at 0, payload at 8, payload checksum at 12, trailer at 14.
std::vector<uint8_t> OutputVersionFrameOf(size_t payloadLength) {
    // Output Version shares its id with the Version Request, so it can be encoded for tests.
    std::vector<uint8_t> payload(payloadLength, 0x41);
    return EncodeFrame(kVersion, payload).bytes;
}

// A frame that is merely incomplete does not throw, so it reaches the last return just as a valid
// one does.
std::string ValidationError(std::vector<uint8_t> bytes) {
    try {
        ValidateFrame(bytes.data(), bytes.size());
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

}  // namespace

TEST(EncodeFrame, VersionRequestIsTheEightByteHeader) {
    EncodedFrame frame = EncodeFrame(kVersion, nullptr, 0);
    // Fields are little-endian: preamble 0xFEDB, id 0xA001, size 0, header checksum 0x6124.
    // Without a payload no trailer follows.
    EXPECT_EQ((std::vector<uint8_t>{0xDB, 0xFE, 0x01, 0xA0, 0x00, 0x00, 0x24, 0x61}), frame.bytes);
    EXPECT_EQ(0, frame.payloadChecksum);
}

TEST(EncodeFrame, PayloadGetsSizeChecksumAndTrailer) {
    std::vector<uint8_t> payload{1, 2, 3, 4};
    EncodedFrame frame = EncodeFrame(kTransferAck, payload);
    ASSERT_EQ(16u, frame.bytes.size());
    // The size field counts payload, payload checksum and trailer (4 + 2 + 2) but not the 8 header
    // bytes.
    EXPECT_EQ(8, ReadU16(&frame.bytes[4]));
    EXPECT_EQ(dmGantry::Checksum(payload.data(), 4), frame.payloadChecksum);
    EXPECT_EQ(frame.payloadChecksum, ReadU16(&frame.bytes[12]));
    EXPECT_EQ(kTrailer, ReadU16(&frame.bytes[14]));
}

TEST(EncodeFrame, RefusesIdsOutsideTheSendableSet) {
    EXPECT_THROW(EncodeFrame(kOutputWaypoint, nullptr, 0), dbc::precondition_error);
    EXPECT_NO_THROW(EncodeFrame(0xD026, nullptr, 0));
}

TEST(ValidateFrame, CompleteFrameReportsIdPayloadAndChecksum) {
    std::vector<uint8_t> bytes = OutputVersionFrameOf(5);
    bytes.push_back(0x99);  // bytes after the frame are not examined
    ValidatedFrame frame = ValidateFrame(bytes.data(), bytes.size());
    ASSERT_TRUE(frame.complete);
    EXPECT_EQ(kVersion, frame.messageId);
    EXPECT_EQ(std::vector<uint8_t>(5, 0x41), frame.payload);
    EXPECT_EQ(ReadU16(&bytes[13]), frame.payloadChecksum);
}

TEST(ValidateFrame, TwelveBytesOfALongerFrameAreIncomplete) {
    std::vector<uint8_t> bytes = OutputVersionFrameOf(4);
    EXPECT_FALSE(ValidateFrame(bytes.data(), 12).complete);
}

struct Corruption {
    // Also becomes the suffix of the test's name, so it must be unique and use only letters,
    // digits or underscores.
    const char* name;
    size_t offset;  // first byte to overwrite in an Output Version frame with a 4-byte payload
    // Written without a bounds check, so offset plus the number of values must not exceed the
    // frame's 16 bytes.
    std::vector<uint8_t> values;
    bool fixHeaderChecksum;
    const char* message;
};

class ValidateFrameFailures : public ::testing::TestWithParam<Corruption> {};

TEST_P(ValidateFrameFailures, NameWhatWasSeen) {
    const Corruption& c = GetParam();
    std::vector<uint8_t> bytes = OutputVersionFrameOf(4);
    for (size_t i = 0; i < c.values.size(); ++i) bytes[c.offset + i] = c.values[i];
    // Must follow the overwrite. A changed id or size would otherwise leave a stale header
    // checksum as a second fault, and the row would not isolate the check it is named after.
    if (c.fixHeaderChecksum) WriteU16(&bytes[6], dmGantry::Checksum(bytes.data(), 6));
    EXPECT_EQ(c.message, ValidationError(bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Checks, ValidateFrameFailures,
    ::testing::Values(
        Corruption{"preamble", 0, {0x00}, false,
                   "Strata message header preamble mismatch pkt 0xFEDB != cal 0xfe00."},
        // Waypoint Request may be sent but never received.
        Corruption{"sendableOnlyId", 2, {0x12, 0xB0}, true,
                   "Strata message identifier lookup error id=0xb012."},
        Corruption{"headerChecksum", 6, {0x00}, false,
                   "Strata message header checksum mismatch pkt 0x6100 != cal 0x611c."},
        Corruption{"payloadChecksum", 8, {0x42}, false,
                   "Strata message payload checksum mismatch pkt 0x7d7e != cal 0x7d7d (size=4)."},
        Corruption{"trailer", 15, {0x00}, false,
                   "Strata message header preamble mismatch pkt 0xBCAD != cal 0xad."},
        Corruption{"sizeBelowFour", 4, {0x02}, true,
                   "Strata message size field 0x02 is too small for a message with a payload."}),
    [](const ::testing::TestParamInfo<Corruption>& info) { return std::string(info.param.name); });

// Too few bytes to examine at all is the caller's error and throws, whereas twelve bytes of a
// longer frame only count as incomplete.
TEST(ValidateFrame, ElevenBytesAreAPreconditionEvenWithAValidHeader) {
    std::vector<uint8_t> bytes = OutputVersionFrameOf(4);
    bytes.resize(11);
    try {
        ValidateFrame(bytes.data(), bytes.size());
        FAIL() << "no exception";
    } catch (const dbc::precondition_error& error) {
        EXPECT_STREQ("All Strata messages must be at least twelve bytes in length.", error.what());
    }
}

TEST(SplitIntoPackets, TwoHundredBytesInSixtyFourBytePackets) {
    std::vector<uint8_t> frame(200);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
    auto packets = SplitIntoPackets(frame, 64);
    ASSERT_EQ(4u, packets.size());
    // Two bytes of each packet hold the marker and the count, leaving 62 for the frame: 200 = 3 *
    // 62 + 14. A packet size of 2 would leave no room for frame bytes, hence the exception
    // expected below.
    const int counts[] = {62, 62, 62, 14};
    size_t carried = 0;
    for (size_t p = 0; p < packets.size(); ++p) {
        EXPECT_EQ(0, packets[p][0]);
        EXPECT_EQ(counts[p], packets[p][1]);
        for (int i = 0; i < counts[p]; ++i)
            EXPECT_EQ(static_cast<char>(frame[carried + i]), packets[p][2 + i]);
        carried += counts[p];
    }
    EXPECT_THROW(SplitIntoPackets(frame, 2), dbc::precondition_error);
}
