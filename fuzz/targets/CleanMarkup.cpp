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
// - removing BBCode again changes nothing.
#include <cstring>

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
