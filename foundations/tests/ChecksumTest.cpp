/*
 * Checks the checksum against a table of byte strings with known results, then checks that a null
 * buffer is refused with its exact message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Checksum.h"
#include "dmGantry/ContractErrors.h"

using dmGantry::Checksum;

struct ChecksumCase {
    std::vector<uint8_t> bytes;
    uint16_t expected;
};

class ChecksumTable : public ::testing::TestWithParam<ChecksumCase> {};

TEST_P(ChecksumTable, MatchesNegatedLittleEndianWordSum) {
    const ChecksumCase& c = GetParam();
    const uint8_t nothing = 0;  // a non-null buffer of length 0 is a valid empty range
    // An empty vector may return null from data(), which Checksum would refuse.
    const uint8_t* data = c.bytes.empty() ? &nothing : c.bytes.data();
    EXPECT_EQ(c.expected, Checksum(data, c.bytes.size()));
}

// A lone 0x05 equals 0x05 0x00 because an odd last byte is a low byte, while 0x00 0x05 is the word
// 0x0500 and gives 0xFB00.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChecksumTable,
    ::testing::Values(ChecksumCase{{0xDB, 0xFE, 0x01, 0xA0, 0x00, 0x00}, 0x6124},  // worked example
                      ChecksumCase{{0x05}, 0xFFFB}, ChecksumCase{{0x05, 0x00}, 0xFFFB},
                      ChecksumCase{{0x00, 0x05}, 0xFB00}, ChecksumCase{{0x00, 0x00}, 0x0000},
                      ChecksumCase{{}, 0x0000}),
    [](const ::testing::TestParamInfo<ChecksumCase>& info) {
        // The index keeps the case names unique, as gtest requires.
        return "bytes" + std::to_string(info.index);
    });

TEST(Checksum, NullBufferIsAPreconditionWhateverTheLength) {
    // Length 0 is included because null must be refused even when no byte would be read.
    for (size_t length : {0u, 4u}) {
        try {
            Checksum(nullptr, length);
            FAIL() << "no exception";
        } catch (const dbc::precondition_error& error) {
            EXPECT_STREQ("A checksum cannot be calculated on a NULL buffer.", error.what());
        }
    }
}
