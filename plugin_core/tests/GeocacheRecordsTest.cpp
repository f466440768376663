/*
 * Checks how an item becomes the fields of a receiver's waypoint, from the text and symbol helpers
 * up to FillWaypoint. The helper tests run tables of inputs against exact results. The
 * FillWaypoint tests start from the item made by Geocache(), change what the case needs, fill a
 * new FakeWaypoint, and then read the setter calls it recorded and the values it kept. Tests share
 * no changing state, so they can run in any order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeWaypoint.h"
#include "GeocacheRecords.h"
#include "Latin1Transliteration.h"

namespace qxplugin {
namespace {

using fixtures::FakeWaypoint;

std::string Utf8(const icu::UnicodeString& text) {
    std::string out;
    return text.toUTF8String(out);
}

// A count of zero or less gives an empty string, which the tables use for a part that is absent.
icu::UnicodeString Repeated(char c, int n) {
    icu::UnicodeString text;
    for (int i = 0; i < n; ++i) text.append(static_cast<char16_t>(c));
    return text;
}

struct CompositionCase {
    int32_t max;
    int h, b, f;
    const char* expected;  // as runs: "h10 b80 f10"
};

// Shortens text to its runs of equal characters, so "hhbbbbbbbb" reads "h2 b8". An empty part
// leaves no trace, and empty text gives "". The cast to char limits this to ASCII text.
std::string Runs(const icu::UnicodeString& text) {
    std::string out;
    for (int32_t i = 0; i < text.length();) {
        char16_t c = text.charAt(i);
        int32_t j = i;
        while (j < text.length() && text.charAt(j) == c) ++j;
        if (!out.empty()) out += ' ';
        out += static_cast<char>(c) + std::to_string(j - i);
        // Continues at the first character that differs; j is at least i + 1, so the loop always
        // moves on.
        i = j;
    }
    return out;
}

// The excess is the total length less the limit. For 10, 200 and 10 with limit 100 it is 120, so
// the body shrinks to 80. For 2, 8 and 8 with limit 10 it is 8, the whole body; the body then
// stays and the joined text is cut at 10, which loses the footer. A limit of zero or below gives
// an empty comment.
TEST(ComposeComment, BodyAbsorbsTheExcessThenTheEndIsCut) {
    const CompositionCase cases[] = {
        {100, 10, 200, 10, "h10 b80 f10"},  // body cut, header and footer whole
        {100, 10, 20, 10, "h10 b20 f10"},   // fits
        {10, 2, 8, 8, "h2 b8"},             // excess equals body: body kept, footer cut off
        {10, 1, 10, 1, "h1 b8 f1"},         // body one more than the excess
        {10, 12, 0, 0, "h10"},              // header alone too long
        {10, 3, 0, 9, "h3 f7"},             // no body to absorb anything
        {0, 2, 2, 2, ""},
        {-1, 2, 2, 2, ""},
    };
    for (const CompositionCase& c : cases) {
        icu::UnicodeString comment =
            ComposeComment(Repeated('h', c.h), Repeated('b', c.b), Repeated('f', c.f), c.max);
        EXPECT_EQ(Runs(comment), c.expected)
            << "M=" << c.max << " H=" << c.h << " B=" << c.b << " F=" << c.f;
        // A negative limit counts as zero here, because a length cannot be below it.
        EXPECT_LE(comment.length(), c.max < 0 ? 0 : c.max);
    }
}

// A label of 31 under limit 32 stays whole, while one of exactly 32 already loses a character.
// Limit 1 therefore leaves nothing of a one-character label, and limits of zero or below give an
// empty label instead of a negative length.
TEST(CleanLabel, CutsToOneBelowTheLimitOnceTheLimitIsReached) {
    struct {
        int32_t max;
        int length;
        int expected;
    } cases[] = {{32, 31, 31}, {32, 32, 31}, {32, 40, 31}, {32, 0, 0}, {1, 1, 0}, {0, 5, 0},
                 {-3, 5, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(CleanLabel(Repeated('x', c.length), c.max).length(), c.expected)
            << "max " << c.max << " length " << c.length;
    // Markup is cleaned before the length counts.
    EXPECT_EQ(Utf8(CleanLabel(icu::UnicodeString(u"<b>Old&nbsp;Mill</b>"), 32)), "Old Mill");
    // A label made of nothing but markup ends up empty, which is accepted and not an error.
    EXPECT_EQ(Utf8(CleanLabel(icu::UnicodeString(u"[b][/b]"), 32)), "");
}

// Case is ignored but spaces are not: "Traditional Cache " with a trailing space misses the table
// and gets 162, the same number as an empty or unknown type. Any nonzero found value, even -7,
// gives 124 whatever the type is.
TEST(GeocacheSymbol, MatchesCaseFoldedTypesAndFound) {
    const CacheTypeTable table = MakeCacheTypeTable();
    struct {
        const char16_t* type;
        int found;
        int expected;
    } cases[] = {
        {u"Traditional Cache", 0, 160},  {u"traditional cache", 0, 160},
        {u"TRADITIONAL CACHE", 0, 160},  {u"Traditional Cache ", 0, 162},
        {u"Cache In Trash Out Event", 0, 167}, {u"earthcache", 0, 168},
        {u"Event Cache", 0, 165},        {u"Letterbox Hybrid", 0, 163},
        {u"Mega-Event Cache", 0, 166},   {u"multi-cache", 0, 161},
        {u"Virtual Cache", 0, 169},      {u"Webcam Cache", 0, 170},
        {u"Wherigo Cache", 0, 164},      {u"Unknown Cache", 0, 162},
        {u"", 0, 162},                   {u"Earthcache", 1, 124},
        {u"Nothing Known", -7, 124},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GeocacheSymbol(table, icu::UnicodeString(c.type), c.found), c.expected)
            << Utf8(icu::UnicodeString(c.type)) << " found " << c.found;
}

// The label, header, body and footer each carry markup, so a part that skipped cleaning would show
// in the result. The found field keeps its default, and the tests that expect a type symbol depend
// on that default meaning not found.
ItemFields Geocache() {
    ItemFields item;
    item.geocache = true;
    item.label = icu::UnicodeString(u"GC1234 <i>Old Mill</i>");
    item.latitude = 47.25;
    item.longitude = 8.5;
    item.type = icu::UnicodeString(u"Traditional Cache");
    item.header = icu::UnicodeString(u"<b>Head</b>|");
    item.body = icu::UnicodeString(u"x&nbsp;&nbsp;y");
    item.footer = icu::UnicodeString(u"|[i]Foot[/i]");
    return item;
}

TEST(FillWaypoint, GeocacheSetsEverythingInOrderFromCleanedParts) {
    FakeWaypoint waypoint;
    // The type gives 160 and the receiver maps it to 123, so the check on 123 below proves that
    // the translation took place before SetSymbol.
    waypoint.substitutes[160] = 123;  // a receiver without the extended symbol set
    FillWaypoint(waypoint, MakeCacheTypeTable(), Geocache());
    // Comparing the whole list checks the order and also that SetTime, SetElevation and SetColor
    // were not called.
    EXPECT_EQ(waypoint.calls, (std::vector<std::string>{"SetLabel", "SetLatitude",
                                                        "SetLongitude", "SetSymbol",
                                                        "SetComment"}));
    EXPECT_EQ(Utf8(waypoint.label), "GC1234 Old Mill");
    EXPECT_EQ(waypoint.latitude, 47.25);
    EXPECT_EQ(waypoint.longitude, 8.5);
    EXPECT_EQ(waypoint.symbol, 123);
    EXPECT_EQ(Utf8(waypoint.comment), "Head|x y|Foot");
}

TEST(FillWaypoint, PlainWaypointSetsNoSymbolEvenWhenFound) {
    FakeWaypoint waypoint;
    ItemFields item = Geocache();
    item.geocache = false;
    // With a geocache this would select the found symbol, so the missing SetSymbol call comes from
    // the item not being a geocache.
    item.found = 1;
    FillWaypoint(waypoint, MakeCacheTypeTable(), item);
    EXPECT_EQ(waypoint.calls, (std::vector<std::string>{"SetLabel", "SetLatitude",
                                                        "SetLongitude", "SetComment"}));
    EXPECT_EQ(waypoint.symbol, 0);
}

TEST(FillWaypoint, NoCommentWithoutCommentSupport) {
    FakeWaypoint waypoint;
    waypoint.comments = false;
    FillWaypoint(waypoint, MakeCacheTypeTable(), Geocache());
    EXPECT_EQ(waypoint.calls, (std::vector<std::string>{"SetLabel", "SetLatitude",
                                                        "SetLongitude", "SetSymbol"}));
    EXPECT_TRUE(waypoint.comment.isEmpty());
}

TEST(FillWaypoint, CommentRespectsTheReceiverLimit) {
    FakeWaypoint waypoint;
    waypoint.maxComment = 12;
    ItemFields item = Geocache();
    item.body = Repeated('b', 100);
    FillWaypoint(waypoint, MakeCacheTypeTable(), item);
    // "Head|" and "|Foot" take 10 of the 12 characters, which leaves two for the body: the total
    // is 110, the excess 98, and 100 - 98 = 2.
    EXPECT_EQ(Utf8(waypoint.comment), "Head|bb|Foot");
}

TEST(FillWaypoint, PartThatFailsToCleanIsUsedAsFarAsItWasCleaned) {
    FakeWaypoint waypoint;
    // Far below the million characters of the body, so the result must also be cut although
    // cleaning failed.
    waypoint.maxComment = 14999;
    ItemFields item = Geocache();
    std::string scripts;
    while (scripts.size() < (1u << 20)) scripts += "<script";
    // The comment goes in the first step; the script step then hits the cleaning bound.
    item.body = icu::UnicodeString::fromUTF8("<!-- gone -->" + scripts);
    FillWaypoint(waypoint, MakeCacheTypeTable(), item);
    const std::string comment = Utf8(waypoint.comment);
    // The comment in front of the first "<script" is gone, so the result of the finished step was
    // used and not the raw body.
    EXPECT_EQ(comment.substr(0, 12), "Head|<script");
    EXPECT_EQ(comment.substr(comment.size() - 5), "|Foot");
    // Header and footer take 10 characters and the body the other 14989.
    EXPECT_EQ(waypoint.comment.length(), 14999);
}

TEST(FillWaypoint, RejectedSetterPassesThrough) {
    FakeWaypoint waypoint;
    ItemFields item = Geocache();
    item.latitude = 91;
    EXPECT_THROW(FillWaypoint(waypoint, MakeCacheTypeTable(), item), dbc::precondition_error);
    // SetLatitude is the last call recorded, so no later setter ran after the exception.
    EXPECT_EQ(waypoint.calls.back(), "SetLatitude");
}

}  // namespace
}  // namespace qxplugin

namespace qxplugin {
namespace {

// Inputs are UTF-8 bytes. A literal is split before a letter such as d, because a hex escape would
// otherwise take that letter as another digit. The tree lies outside the basic plane and fills two
// UTF-16 units, yet it must give a single question mark.
TEST(StorableInLatin1, WritesWhatTheReceiverCannotStoreInLatinAndKeepsWhatItCan) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"\xE2\x80\x9EZitat\xE2\x80\x9C", "\"Zitat\""},                                    // „Zitat“
        {"5 \xE2\x82\xAC \xE2\x80\xA2 Top\xE2\x84\xA2", "5 EUR * TopTM"},                   // € • ™
        {"\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0", "Moskva"},                     // Москва
        {"\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1", "Athena"},                             // Αθήνα
        {"\xC5\x92uvre \xC5\x82\xC3\xB3" "d\xC5\xBA", "OEuvre l\xC3\xB3" "dz"},                        // Œuvre łódź: ó is Latin-1
        {"Tree \xF0\x9F\x8C\xB2!", "Tree ?!"},                                              // no Latin form
        {"Z\xC3\xBCrich caf\xC3\xA9 \xC2\xA9 \xC2\xBD \xC3\x9F", "Z\xC3\xBCrich caf\xC3\xA9 \xC2\xA9 \xC2\xBD \xC3\x9F"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf8(StorableInLatin1(icu::UnicodeString::fromUTF8(c.in))), c.out) << c.in;
    }
}

// The order matters for the label: before transliteration it has 30 characters and would pass the
// limit of 32 uncut, but with EUR it has 32 and must lose one.
TEST(FillWaypoint, TransliteratesBeforeCuttingToTheLimits) {
    FakeWaypoint waypoint;
    waypoint.maxComment = 10;
    ItemFields item = Geocache();
    // 29 letters and a euro sign: EUR makes 32, which is cut to 31.
    item.label = icu::UnicodeString::fromUTF8(std::string(29, 'L') + "\xE2\x82\xAC");
    item.header = icu::UnicodeString();
    // Gives "Moskva", a space, a quotation mark and "abc", 11 characters in all. The header and
    // footer are empty, so the limit of 10 takes just the final c.
    item.body = icu::UnicodeString::fromUTF8("\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 \xE2\x80\x9E" "abc");
    item.footer = icu::UnicodeString();
    FillWaypoint(waypoint, MakeCacheTypeTable(), item);
    EXPECT_EQ(Utf8(waypoint.label), std::string(29, 'L') + "EU");
    EXPECT_EQ(Utf8(waypoint.comment), "Moskva \"ab");
}

}  // namespace
}  // namespace qxplugin
