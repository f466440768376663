// Page text through CleanMarkup and through each of its steps alone. The input bytes are read
// as UTF-8 (malformed sequences become U+FFFD), as a browser hands text over.
//
// What must hold whatever the text:
// - a step either completes or throws dbc::postcondition_error;
// - no step lets the text grow beyond what its expansions allow: a block tag as short as "<p>"
//   becomes four characters (one more), an ellipsis three, an em dash two; character references
//   and named entities only ever shrink;
// - once cleaned, no tag is left that the cleaning removes. Tags written as character references
//   or entities legitimately come out as literal text, so this is checked on the text with every
//   "&" made "#", a character every pattern treats alike;
// - removing BBCode again changes nothing;
// - references decode as a table of our own says: the bytes also spell a text of plain
//   characters and references picked from that table (named ones, numeric ones in decimal and
//   hexadecimal, and look-alikes that are no reference), and ReplaceHtmlSymbols must turn it into
//   the concatenation of the table's decodings.
#include <cstdio>
#include <cstring>
#include <string>

#include <unicode/unistr.h>

#include "FuzzTarget.h"
#include "TextCleaning.h"
#include "dmGantry/ContractErrors.h"

using icu::UnicodeString;

namespace {

int32_t Count(const UnicodeString& text, char16_t unit) {
    int32_t n = 0;
    for (int32_t i = 0; i < text.length(); ++i)
        if (text.charAt(i) == unit) ++n;
    return n;
}

// Whether some "<" is followed by ">" with neither bracket between: a tag to every tag pattern
// of the cleaning.
bool HasTag(const UnicodeString& text) {
    bool open = false;
    for (int32_t i = 0; i < text.length(); ++i) {
        char16_t unit = text.charAt(i);
        if (unit == u'<') open = true;
        else if (unit == u'>') {
            if (open) return true;
        }
    }
    return false;
}

// Runs one step; false when it failed the way every step may fail.
bool Run(void (*step)(UnicodeString&), UnicodeString& text) {
    try {
        step(text);
        return true;
    } catch (const dbc::postcondition_error& error) {
        QX_FUZZ_CHECK(std::strlen(error.what()) > 0, "A cleaning step failed without a message.");
        return false;
    }
}

// What references decode to, written down independently of the cleaning's own table.
struct Decoding {
    const char* reference;
    const char16_t* text;
};
const Decoding kNamedDecodings[] = {
    {"&trade;", u"\u2122"}, {"&reg;", u"\u00AE"},   {"&copy;", u"\u00A9"},
    {"&deg;", u"\u00B0"},   {"&nbsp;", u" "},        {"&lt;", u"<"},
    {"&gt;", u">"},          {"&amp;", u"&"},         {"&AMP;", u"&"},
    {"&quot;", u"\""},      {"&apos;", u"'"},        {"&uuml;", u"\u00FC"},
    {"&Uuml;", u"\u00DC"},  {"&eacute;", u"\u00E9"}, {"&szlig;", u"\u00DF"},
    {"&hellip;", u"\u2026"}, {"&ndash;", u"\u2013"}, {"&rsquo;", u"\u2019"},
    {"&euro;", u"\u20AC"},  {"&fjlig;", u"fj"},      {"&NotEqualTilde;", u"\u2242\u0338"},
    {"&Afr;", u"\U0001D504"}, {"&LT;", u"<"},        {"&lt", u"&lt"},
    {"&UUML;", u"&UUML;"},   {"&nosuch;", u"&nosuch;"}, {"& amp;", u"& amp;"},
    {"&#;", u"&#;"},
};

// What a numeric reference to `number` becomes: the printable ISO 8859-1 characters as
// themselves, six typographic ones as ASCII, everything else nothing.
std::u16string NumericDecoding(uint32_t number) {
    if ((number >= 32 && number <= 126) || (number >= 160 && number <= 255))
        return std::u16string(1, static_cast<char16_t>(number));
    switch (number) {
        case 8211: return u"-";
        case 8212: return u"--";
        case 8216: case 8217: return u"'";
        case 8220: case 8221: return u"\"";
        case 8230: return u"...";
        default: return u"";
    }
}

// Text and its expected decoding, spelt from the bytes: a byte below 0x80 is that character
// ("&" and ";" taken as "-", so that only the table's entries hold references), a byte from
// 0x80 picks a named entry, a numeric reference or a look-alike from the next bytes.
void SpellReferences(const uint8_t* data, size_t size, UnicodeString& text,
                     std::u16string& expected) {
    const size_t named = sizeof(kNamedDecodings) / sizeof(kNamedDecodings[0]);
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        if (b < 0x80) {
            const char c = (b == '&' || b == ';') ? '-' : static_cast<char>(b);
            text.append(static_cast<char16_t>(static_cast<unsigned char>(c)));
            expected += static_cast<char16_t>(static_cast<unsigned char>(c));
        } else if (b < 0xC0) {
            const Decoding& d = kNamedDecodings[(b - 0x80u) % named];
            text.append(UnicodeString::fromUTF8(d.reference));
            expected += d.text;
        } else {
            // A number of up to 16 bits (and a few above), never 38 nor 59: numeric references
            // are decoded first, so a "&" or ";" made by one would by design be read again as
            // part of a named one.
            uint32_t number = (i + 2 < size) ? (data[i + 1] | (data[i + 2] << 8)) : b;
            i += 2;
            if (b & 0x10) number += 8192;
            if (number == 38 || number == 59) ++number;
            char digits[32];
            std::snprintf(digits, sizeof digits, (b & 1) ? "&#x%X;" : (b & 2) ? "&#X%x;" : "&#%u;",
                          number);
            text.append(UnicodeString(digits, -1, US_INV));
            expected += NumericDecoding(number);
        }
    }
}

void CheckGrowth(const UnicodeString& before, const UnicodeString& after, int32_t allowance,
                 const char* sentence) {
    QX_FUZZ_CHECK(after.length() <= before.length() + allowance, sentence);
}

}  // namespace

QX_FUZZ_TARGET(clean_markup) {
    const UnicodeString input = UnicodeString::fromUTF8(
        icu::StringPiece(reinterpret_cast<const char*>(data), static_cast<int32_t>(size)));
    const int32_t tagAllowance = Count(input, u'<');
    const int32_t punctuationAllowance = 2 * Count(input, u'\u2026') + Count(input, u'\u2014');

    UnicodeString cleaned(input);
    bool cleanedWhole = Run(qxplugin::CleanMarkup, cleaned);
    CheckGrowth(input, cleaned, tagAllowance + punctuationAllowance,
                "CleanMarkup made a text longer than its tags and punctuation allow.");

    UnicodeString html(input);
    Run(qxplugin::ConvertHtmlToText, html);
    CheckGrowth(input, html, tagAllowance, "ConvertHtmlToText made a text longer than its tags allow.");

    UnicodeString bbcode(input);
    if (Run(qxplugin::RemoveBBCode, bbcode)) {
        CheckGrowth(input, bbcode, 0, "RemoveBBCode made a text longer.");
        UnicodeString again(bbcode);
        if (Run(qxplugin::RemoveBBCode, again))
            QX_FUZZ_CHECK(again == bbcode, "RemoveBBCode left a BBCode tag behind.");
    }

    UnicodeString text(input);
    Run(qxplugin::CleanText, text);
    CheckGrowth(input, text, punctuationAllowance,
                "CleanText made a text longer than its punctuation allows.");

    UnicodeString symbols(input);
    Run(qxplugin::ReplaceHtmlSymbols, symbols);
    CheckGrowth(input, symbols, 0, "Decoding character references made a text longer.");

    UnicodeString numeric(input);
    if (!input.isEmpty()) Run(qxplugin::ReplaceNumericSymbols, numeric);
    CheckGrowth(input, numeric, 0, "Decoding numeric references made a text longer.");

    // Tags, with no reference or entity that could spell one.
    UnicodeString plain(input);
    plain.findAndReplace(UnicodeString(u"&"), UnicodeString(u"#"));
    UnicodeString plainHtml(plain);
    if (Run(qxplugin::ConvertHtmlToText, plainHtml))
        QX_FUZZ_CHECK(!HasTag(plainHtml), "ConvertHtmlToText left a tag in the text.");
    UnicodeString plainCleaned(plain);
    if (Run(qxplugin::CleanMarkup, plainCleaned)) {
        QX_FUZZ_CHECK(!HasTag(plainCleaned), "CleanMarkup left a tag in the text.");
        UnicodeString again(plainCleaned);
        if (Run(qxplugin::RemoveBBCode, again))
            QX_FUZZ_CHECK(again == plainCleaned, "CleanMarkup left a BBCode tag in the text.");
    }
    (void)cleanedWhole;

    // References against the table of decodings.
    UnicodeString spelt;
    std::u16string expected;
    SpellReferences(data, size, spelt, expected);
    UnicodeString decoded(spelt);
    if (Run(qxplugin::ReplaceHtmlSymbols, decoded)) {
        QX_FUZZ_CHECK(decoded == UnicodeString(expected.data(), static_cast<int32_t>(expected.size())),
                      "A character reference was not decoded as the table of decodings says.");
    }

    // What a reference to any number becomes: at most three characters the receiver can show.
    if (size >= 4) {
        int32_t number = static_cast<int32_t>(static_cast<uint32_t>(data[0]) |
                                              (static_cast<uint32_t>(data[1]) << 8) |
                                              (static_cast<uint32_t>(data[2]) << 16) |
                                              (static_cast<uint32_t>(data[3]) << 24));
        UnicodeString symbol = qxplugin::SymbolText(number);
        QX_FUZZ_CHECK(symbol.length() <= 3, "A character reference became more than three characters.");
        for (int32_t i = 0; i < symbol.length(); ++i) {
            char16_t unit = symbol.charAt(i);
            QX_FUZZ_CHECK((unit >= 32 && unit <= 126) || (unit >= 160 && unit <= 255),
                          "A character reference became a character outside ISO 8859-1's "
                          "printable range.");
        }
    }
}
