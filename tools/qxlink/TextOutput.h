// Small formatting helpers shared by the qxlink commands.
#ifndef QX_TOOLS_QXLINK_TEXT_OUTPUT_H
#define QX_TOOLS_QXLINK_TEXT_OUTPUT_H

#include <chrono>
#include <cstddef>
#include <string>

#include <unicode/unistr.h>

#include "ByteString.h"

namespace qxlink {

using UnicodeStrUtils::ToUtf8;

// ", about 3 min left" (or "s left" under a minute) for the items after `done` of `total`, at
// the pace the first `done` took; nothing before the first item or after the last.
std::string TimeLeft(std::chrono::steady_clock::duration elapsed, std::size_t done, std::size_t total);

// Degrees with six decimals (about 10 cm), as receivers show them.
std::string FormatCoordinate(double degrees);

// Each line of `text` (CR LF, CR or LF separated) after `prefix`, every line ending in '\n'.
// Nothing for an empty text.
std::string IndentLines(const icu::UnicodeString& text, const std::string& prefix);

}  // namespace qxlink

#endif
