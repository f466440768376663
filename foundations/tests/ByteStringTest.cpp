/*
 * Checks the conversions in both directions through their visible results: lengths, exact bytes,
 * the zero bytes after the data and the error text. The converter name that does not exist serves
 * two purposes: it shows that empty text opens no converter, and that other text reports the name
 * it failed on. Each test builds its own strings and shares nothing with the others.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "ByteString.h"

using UnicodeStrUtils::ByteString;

TEST(ByteString, EmptyTextGivesZeroBytesWithoutAConverter) {
    // An unknown converter name would throw if a converter were opened.
    ByteString empty(icu::UnicodeString(), "no-such-converter");
    EXPECT_EQ(0, empty.length());
    ASSERT_NE(nullptr, empty.data());
    EXPECT_EQ(0, std::memcmp(empty.data(), "\0\0\0\0", 4));
    icu::UnicodeString bogus;
    bogus.setToBogus();
    EXPECT_EQ(0, ByteString(bogus, "no-such-converter").length());
}

TEST(ByteString, Latin1IsOneBytePerUnitWithSubstitution) {
    icu::UnicodeString text("caf");
    text.append(static_cast<UChar>(0x00E9));
    ByteString bytes(text, "iso-8859-1");
    ASSERT_EQ(4, bytes.length());
    EXPECT_EQ(static_cast<char>(0xE9), bytes.data()[3]);
    // The terminator lies outside length(), directly behind the last converted byte.
    EXPECT_EQ(0, std::memcmp(bytes.data() + 4, "\0\0\0\0", 4));

    icu::UnicodeString outside("a");
    outside.append(static_cast<UChar>(0x20AC));  // euro sign, not in Latin-1
    ByteString substituted(outside, "iso-8859-1");
    // The euro sign becomes one substitution byte; it is neither dropped nor an error.
    EXPECT_EQ(2, substituted.length());
}

TEST(ByteString, Utf8ConverterWidensNonAscii) {
    icu::UnicodeString text;
    text.append(static_cast<UChar>(0x00E9));
    ByteString bytes(text, "utf-8");
    // 0xE9 is 00011 101001 in bits, which UTF-8 spreads over 110 00011 (0xC3) and 10 101001
    // (0xA9).
    ASSERT_EQ(2, bytes.length());
    EXPECT_EQ(static_cast<char>(0xC3), bytes.data()[0]);
    EXPECT_EQ(static_cast<char>(0xA9), bytes.data()[1]);
}

TEST(ByteString, CopiesShareTheBytes) {
    ByteString original(icu::UnicodeString("abc"), "iso-8859-1");
    ByteString copy = original;
    // Equal pointers, not just equal contents, prove that no bytes were copied.
    EXPECT_EQ(original.data(), copy.data());
    EXPECT_EQ(3, copy.length());
}

TEST(ByteString, UnknownConverterNamesItself) {
    try {
        ByteString bytes(icu::UnicodeString("x"), "no-such-converter");
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ("Unable to open the converter: no-such-converter", error.what());
    }
}

// The first input ends at the zero in index 3, leaving out the x; the second has no zero in its
// two bytes, so the size ends it.
TEST(ReceivedText, DecodingStopsAtZeroOrEnd) {
    const char latin1[] = {'d', static_cast<char>(0xE9), 'j', 0, 'x'};
    icu::UnicodeString decoded = UnicodeStrUtils::DecodeLatin1(latin1, sizeof latin1);
    ASSERT_EQ(3, decoded.length());
    EXPECT_EQ(0x00E9, decoded.charAt(1));
    EXPECT_EQ(icu::UnicodeString("ab"), UnicodeStrUtils::DecodeInvariant("abc", 2));
}
