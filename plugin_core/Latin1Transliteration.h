// Text made storable in the receiver's 8-bit character set (ISO-8859-1) before it is cut to the
// receiver's limits. The text is composed first (NFC: a letter followed by its combining accent
// becomes the one accented letter ISO-8859-1 has) and characters no reader sees are removed
// (zero-width spaces, joiners, variation selectors). Then each character outside ISO-8859-1 is
// written in Latin letters or plain punctuation (Cyrillic and Greek transliterated, typographic
// marks as their ASCII forms, the euro sign as EUR), and what has no such form becomes "?", the
// character the receiver would otherwise show in its place. Text that is all ISO-8859-1 is never
// changed, so text a receiver could store before is stored exactly as before. Any thread; each
// thread uses its own ICU transliterator.
#ifndef QX_PLUGIN_CORE_LATIN1_TRANSLITERATION_H
#define QX_PLUGIN_CORE_LATIN1_TRANSLITERATION_H

#include <unicode/unistr.h>

namespace qxplugin {

// Never throws; if ICU cannot build the transliteration the text is returned unchanged.
icu::UnicodeString StorableInLatin1(const icu::UnicodeString& text);

}  // namespace qxplugin

#endif
