/*
 * Converts ICU strings, coordinates and multi-line text to UTF-8 strings for printing.
 */
#include "TextOutput.h"

#include <cstdio>

namespace qxlink {

std::string Utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string FormatCoordinate(double degrees) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.6f", degrees);
    return buffer;
}

std::string IndentLines(const icu::UnicodeString& text, const std::string& prefix) {
    std::string utf8 = Utf8(text);
    if (utf8.empty()) return std::string();
    std::string out = prefix;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        char c = utf8[i];
        if (c == '\r' || c == '\n') {
            // CR LF counts as one break: "a\r\nb" with prefix "| " gives "| a\n| b\n". A break at
            // the end adds a line holding only the prefix.
            if (c == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
            out += "\n";
            out += prefix;
        } else {
            out += c;
        }
    }
    return out + "\n";
}

}  // namespace qxlink
