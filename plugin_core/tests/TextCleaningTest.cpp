/*
 * Checks the cleaning of listing HTML and BBCode into plain text, both as a whole through
 * CleanMarkup and in its single steps. The functions that take a text change it in place, so a
 * test converts UTF-8 input, calls the function and converts the same object back to compare.
 * Tables cover the ordinary results. The last group feeds in very long texts and checks that a
 * step either finishes or throws postcondition_error, and that a failed step leaves the text as
 * the steps before it made it.
 */
#include <string>

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include "SampleDescription.h"
#include "TextCleaning.h"
#include "dmGantry/ContractErrors.h"

namespace qxplugin {
namespace {

std::string Utf8(const icu::UnicodeString& text) {
    std::string out;
    return text.toUTF8String(out);
}

icu::UnicodeString FromUtf8(const std::string& text) {
    return icu::UnicodeString::fromUTF8(text);
}

struct CleaningCase {
    const char* name;
    const char* input;     // UTF-8
    const char* expected;  // UTF-8
};

// GoogleTest finds this overload through the namespace of the type and shows the case name in
// messages; without it the struct would be printed as raw bytes.
void PrintTo(const CleaningCase& c, std::ostream* os) { *os << c.name; }

class CleanMarkupTable : public ::testing::TestWithParam<CleaningCase> {};

TEST_P(CleanMarkupTable, GivesPlainText) {
    icu::UnicodeString text = FromUtf8(GetParam().input);
    CleanMarkup(text);
    EXPECT_EQ(Utf8(text), GetParam().expected);
}

// Several rows fix the order of the steps. Escaped tags come out as literal "<b>", so decoding
// must not be followed by tag removal, and "&amp;lt;" gives "&lt;" because decoded text is not
// decoded again. The spaces from three "&nbsp;" collapse to one, while "&#160;" stays a no-break
// space. The references 8211 and 8212 give one and two hyphens, which together read "---".
const CleaningCase kCleaningCases[] = {
    {"ThreeNbspCollapseToOneSpace", "a&nbsp;&nbsp;&nbsp;b", "a b"},
    {"EscapedTagsComeOutLiteral", "&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
    {"DecimalAndHexReferences", "&#65;&#x42;&#X43;", "ABC"},
    {"EuroAndLineFeedReferencesVanish", "a&#8364;b&#10;c", "abc"},
    {"ReferenceWithoutSemicolonStays", "x&#65 y", "x&#65 y"},
    {"NamedEntitiesOfPocketQueries", "M&uuml;hle&nbsp;&ndash;&nbsp;Caf&eacute; &quot;q&apos;",
     "M\u00FChle - Caf\u00E9 \"q'"},
    {"EightNamedEntities", "&trade;&reg;&copy;&deg;&lt;&gt;&amp;",
     "\u2122\u00AE\u00A9\u00B0<>&"},
    {"EncodedEntityDecodedOnce", "&amp;lt;", "&lt;"},
    {"TypographicReferences", "&#8211;&#8212;&#8216;&#8217;&#8220;&#8221;&#8230;",
     "---''\"\"..."},
    {"Latin1AndControlReferences", "&#233;&#9;&#127;&#159;&#160;", "\u00E9\u00A0"},
    {"BackslashReferenceDecodes", "a&#92;b", "a\\b"},
    {"DollarReferenceDecodes", "&#36;1 costs &#x24;0", "$1 costs $0"},
    {"BrIsOneLineBreak", "one<br>two", "one\r\ntwo"},
    {"ParagraphsAreTwoLineBreaks", "<p>one</p><p>two</p>", "\r\n\r\none\r\n\r\ntwo"},
    {"FiveBrCollapseToTwoLineBreaks", "a<br><br/><BR><br /><br>b", "a\r\n\r\nb"},
    {"LinkTagBreaksLikeLi", "a<link rel=\"x\">b", "a\r\nb"},
    {"ParamTagBreaksLikeP", "a<param name=\"x\">b", "a\r\n\r\nb"},
    {"CommentsScriptAndStyleGo",
     "x<!-- note -->y<SCRIPT type=\"t\">var a = 1 < 2;</script >z<style>p{}</style>!",
     "xyz!"},
    {"RemainingTagsGoTheirTextStays", "<a href=\"u\">go</a> <span>on</span>", "go on"},
    {"TabsAndLineEdgeSpaces", "  a\t\tb  \r\n  c   d ", "a b\r\nc d"},
    {"BBCodeBoldAndUrl", "[b]bold[/b] and [url=http://x.y/]link[/URL] [i]it[/i]",
     "bold and link it"},
    {"BBCodeUnknownTagStays", "[foo]x[/foo]", "[foo]x[/foo]"},
    {"TypographicPunctuation",
     "\u2018a\u2019 \u201Cb\u201D c\u2026 d\u2013e\u2014f", "'a' \"b\" c... d-e--f"},
    {"EmptyStaysEmpty", "", ""},
};

// The name becomes part of the test name, so each must be unique and consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CleanMarkupTable, ::testing::ValuesIn(kCleaningCases),
                         [](const ::testing::TestParamInfo<CleaningCase>& info) {
                             return std::string(info.param.name);
                         });

// Every named reference of HTML decodes, each exactly once; what HTML does not name stays.
TEST(ReplaceHtmlSymbols, DecodesEveryNamedReferenceOnce) {
    const struct {
        const char* input;
        const char* expected;  // UTF-8
    } cases[] = {
        {"&uuml;&eacute;&Eacute;&szlig;&aring;", "\u00FC\u00E9\u00C9\u00DF\u00E5"},
        {"&quot;q&apos;", "\"q'"},
        {"&hellip;&ndash;&mdash;&rsquo;&ldquo;&euro;", "\u2026\u2013\u2014\u2019\u201C\u20AC"},
        {"&NotEqualTilde;", "\u2242\u0338"},  // two code points
        {"&fjlig;", "fj"},
        {"&Afr;", "\U0001D504"},  // outside the basic plane
        {"&CounterClockwiseContourIntegral;", "\u2233"},  // the longest name
        {"&amp;uuml;", "&uuml;"},
        {"&AMP;amp;", "&amp;"},
        {"&amp;amp;", "&amp;"},
        {"&UUML;", "&UUML;"},  // names are case-sensitive
        {"&uuml", "&uuml"},    // no semicolon: not a reference
        {"&nosuch; & uuml; &; &1x;", "&nosuch; & uuml; &; &1x;"},
        {"&CounterClockwiseContourIntegralX;", "&CounterClockwiseContourIntegralX;"},
        {"&&lt;&", "&<&"},
    };
    for (const auto& c : cases) {
        icu::UnicodeString text = FromUtf8(c.input);
        // Runs this step alone, so "&hellip;" gives the ellipsis character itself here and not the
        // three dots that CleanMarkup makes of it. Output is not scanned again: "&amp;uuml;" ends
        // as "&uuml;".
        ReplaceHtmlSymbols(text);
        EXPECT_EQ(Utf8(text), c.expected) << c.input;
    }
}

// Numbers from 32 to 126 and the upper Latin-1 characters up to 255 are kept. The dropped values
// sit at the edges: 31 and 127 around ASCII, 159 at the end of the control characters, 256 just
// past Latin-1, and 8213 right after the dash 8212.
TEST(SymbolText, MapsRangesAndDropsTheRest) {
    EXPECT_EQ(Utf8(SymbolText(32)), " ");
    EXPECT_EQ(Utf8(SymbolText(126)), "~");
    EXPECT_EQ(Utf8(SymbolText(255)), "\u00FF");
    for (int dropped : {0, 9, 10, 13, 31, 127, 159, 256, 8364, 8213, -1})
        EXPECT_TRUE(SymbolText(dropped).isEmpty()) << dropped;
}

TEST(ReplaceNumericSymbols, OutOfRangeNumbersVanishInsteadOfWrapping) {
    // 4294967361 is 2^32 + 65: read as an int it would wrap around to "A".
    icu::UnicodeString text = FromUtf8("[&#4294967361;][&#9999999999;][&#xFFFFFFFF;]");
    ReplaceNumericSymbols(text);
    // The brackets remain, so each reference was matched and replaced by nothing, not left
    // standing.
    EXPECT_EQ(Utf8(text), "[][][]");
}

TEST(ReplaceNumericSymbols, NonAsciiDigitsVanish) {
    // [\d] matches any decimal digit; digits the C library cannot read give nothing.
    icu::UnicodeString text = FromUtf8("a&#\u0666\u0665;b");
    ReplaceNumericSymbols(text);
    EXPECT_EQ(Utf8(text), "ab");
}

// Compares whole messages, so a changed wording in the cleaning code has to be repeated here
// letter for letter.
bool IsCleaningMessage(const std::string& message) {
    static const char* const kMessages[] = {
        "The HTML could not be converted to plain text because a regex object could not be "
        "contructed.",
        "The HTML could not be converted to plain text because a replace operation failed.",
        "Unable to create a regex pattern to remove BBCode.",
        "Unable to replace the BBCode inside a string.",
        "The text could not be cleaned because a regex object could not be contructed.",
        "The text could not be cleaned because a replace operation failed.",
        "The HTML symbols could not be replaced because a regex object could not be contructed.",
        "The HTML symbols could not be replaced because a replace operation failed.",
    };
    for (const char* known : kMessages)
        if (message == known) return true;
    return false;
}

// Adds whole pieces until the size is reached, so the result can be longer than asked: "<script"
// has 7 bytes, and 1048576 becomes 1048579. The reserve allows for that last piece.
std::string Repeat(const std::string& piece, size_t totalBytes) {
    std::string out;
    out.reserve(totalBytes + piece.size());
    while (out.size() < totalBytes) out += piece;
    return out;
}

TEST(CleaningBound, StepThatHitsTheBoundFailsAndKeepsEarlierSteps) {
    // Every unclosed script tag makes the style-and-script step scan to the end of the text.
    const std::string scripts = Repeat("<script", 1 << 20);
    icu::UnicodeString text = FromUtf8("<!-- gone -->" + scripts);
    try {
        ConvertHtmlToText(text);
        // Reached when nothing was thrown. FAIL also returns from the test, so the comparison
        // after the try block is skipped.
        FAIL() << "expected the bounded step to fail";
    } catch (const dbc::postcondition_error& error) {
        EXPECT_STREQ(error.what(),
                     "The HTML could not be converted to plain text because a replace operation "
                     "failed.");
    }
    // The comment was removed by an earlier step and stays removed, while the script text is
    // complete.
    EXPECT_EQ(Utf8(text), scripts);
}

TEST(CleaningBound, RealisticDescriptionCleansWellInsideTheBound) {
    // Listing descriptions of 1.4 MB in one text: the bound is per match, so a large ordinary
    // page cleans however many matches it holds.
    std::string html;
    while (html.size() < 1400000) html += fixtures::SampleGeocacheDescription();
    // One sample is 15000 bytes, so the loop stops after 94 copies with 1410000 bytes.
    icu::UnicodeString text = FromUtf8(html);
    ASSERT_NO_THROW(CleanMarkup(text));
    const std::string plain = Utf8(text);
    // Holds for this sample because it contains no escaped "&lt;", which would rightly come out as
    // "<".
    EXPECT_EQ(plain.find('<'), std::string::npos);
    EXPECT_EQ(plain.find("&nbsp;"), std::string::npos);
    // The phrase runs across a strong element in the source, so it also shows that removed tags
    // leave no extra space or gap.
    EXPECT_NE(plain.find("Welcome to the Old Mill Trail series! This cache takes you"),
              std::string::npos);
    EXPECT_NE(plain.find("\"The wheel turned day and night,\" wrote his daughter..."),
              std::string::npos);
}

// Each search first tries the unclosed style element, which scans to the end of the text, and
// then finds a short script element: every single search stays inside the bound of one match,
// so only the bound of the whole step stops the rescanning, which is quadratic in the length.
TEST(CleaningBound, ManyMatchesEachAfterALongFailedTryFailTheStep) {
    const std::string html = Repeat("<style><script></script>", 256 << 10);
    icu::UnicodeString text = FromUtf8(html);
    try {
        ConvertHtmlToText(text);
        FAIL() << "expected the bounded step to fail";
    } catch (const dbc::postcondition_error& error) {
        EXPECT_STREQ(error.what(),
                     "The HTML could not be converted to plain text because a replace operation "
                     "failed.");
    }
    // Many script elements matched before the bound was reached, yet the text is unchanged: a
    // failed step gives up its partial replacements.
    EXPECT_EQ(Utf8(text), html);
}

// Each piece repeats the start of something a pattern looks for but mostly never closes it.
// Success and a known cleaning failure are both accepted; an exception of another type is not
// caught and fails the test.
TEST(CleaningBound, AdversarialMegabyteEndsWithResultOrCleaningFailure) {
    const char* const pieces[] = {"<script &#", "<!--<style&#x", "&#1234567890&#", " \t",
                                  "[url=[b]", "<p<br<li"};
    for (const char* piece : pieces) {
        icu::UnicodeString text = FromUtf8(Repeat(piece, 1 << 20));
        try {
            CleanMarkup(text);
            SUCCEED();
        } catch (const dbc::postcondition_error& error) {
            // The failing step is not fixed in advance, so the messages of all cleaning steps
            // count as valid.
            EXPECT_TRUE(IsCleaningMessage(error.what())) << error.what();
        }
    }
}

}  // namespace
}  // namespace qxplugin
