#include "Latin1Transliteration.h"

#include <memory>

#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>

namespace qxplugin {
namespace {

// Only characters outside ISO-8859-1 pass the global filter. A few marks get the form a reader
// expects rather than ICU's ASCII one (the low double quote would become ",,"); then any script
// to Latin, Latin to ASCII, and whatever is still not ISO-8859-1 to "?".
const char16_t* const kRules =
    u":: [^\\u0000-\\u00FF] ;\n"
    u"\\u201E > '\"' ; \\u201A > \\' ; \\u20AC > EUR ; \\u2122 > TM ; \\u2022 > '*' ;\n"
    u":: Any-Latin ;\n"
    u":: Latin-ASCII ;\n"
    u":: Null ;\n"
    u"[^\\u0000-\\u00FF] > '?' ;\n";

const icu::Transliterator* ThreadTransliterator() {
    thread_local std::unique_ptr<icu::Transliterator> transliterator;
    thread_local bool tried = false;
    if (!tried) {
        tried = true;
        UErrorCode status = U_ZERO_ERROR;
        UParseError where;
        transliterator.reset(icu::Transliterator::createFromRules(
            u"qx-Latin1", icu::UnicodeString(kRules), UTRANS_FORWARD, where, status));
        if (U_FAILURE(status)) transliterator.reset();
    }
    return transliterator.get();
}

bool IsLatin1(const icu::UnicodeString& text) {
    const char16_t* units = text.getBuffer();
    for (int32_t i = 0, n = text.length(); i < n; ++i)
        if (units[i] > 0xFF) return false;
    return true;
}

// A page's "e" followed by a combining acute accent is one letter to its reader: composed, it is
// the ISO-8859-1 "é" instead of an "e" and a mark with no 8-bit form. Text that is already
// ISO-8859-1 never changes here (no composition ends in it from its own characters alone).
icu::UnicodeString Composed(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || nfc == nullptr) return text;
    icu::UnicodeString composed = nfc->normalize(text, status);
    return U_SUCCESS(status) ? composed : text;
}

// Characters that no reader sees (zero-width spaces and joiners, variation selectors, the
// joiners inside emoji sequences, bidirectional marks) vanish instead of each becoming a visible
// "?". The soft hyphen is one of them too, but it is ISO-8859-1 and stays as the page wrote it.
icu::UnicodeString WithoutInvisibles(const icu::UnicodeString& text) {
    icu::UnicodeString visible;
    for (int32_t i = 0, n = text.length(); i < n;) {
        const UChar32 c = text.char32At(i);
        i += U16_LENGTH(c);
        if (c > 0xFF && u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) continue;
        visible.append(c);
    }
    return visible;
}

}  // namespace

icu::UnicodeString StorableInLatin1(const icu::UnicodeString& text) {
    if (IsLatin1(text)) return text;
    icu::UnicodeString result = WithoutInvisibles(Composed(text));
    if (IsLatin1(result)) return result;
    const icu::Transliterator* transliterator = ThreadTransliterator();
    if (!transliterator) return result;
    transliterator->transliterate(result);
    return result;
}

}  // namespace qxplugin
