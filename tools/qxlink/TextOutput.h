// Small formatting helpers shared by the qxlink commands.
#ifndef QX_TOOLS_QXLINK_TEXT_OUTPUT_H
#define QX_TOOLS_QXLINK_TEXT_OUTPUT_H

#include <string>

#include <unicode/unistr.h>

namespace qxlink {

std::string Utf8(const icu::UnicodeString& text);

// Degrees with six decimals (about 10 cm), as receivers show them.
std::string FormatCoordinate(double degrees);

// Each line of `text` (CR LF, CR or LF separated) after `prefix`, every line ending in '\n'.
// Nothing for an empty text.
std::string IndentLines(const icu::UnicodeString& text, const std::string& prefix);

}  // namespace qxlink

#endif
