#include "Latin1Transliteration.h"

#include <memory>

#include <unicode/translit.h>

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

}  // namespace

icu::UnicodeString StorableInLatin1(const icu::UnicodeString& text) {
    if (IsLatin1(text)) return text;
    const icu::Transliterator* transliterator = ThreadTransliterator();
    if (!transliterator) return text;
    icu::UnicodeString result(text);
    transliterator->transliterate(result);
    return result;
}

}  // namespace qxplugin
