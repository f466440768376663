/*
 * Turns durations, coordinates and multi-line text into strings for printing, without keeping any
 * state.
 */
#include "TextOutput.h"

#include <cstdio>

namespace qxlink {

std::string TimeLeft(std::chrono::steady_clock::duration elapsed, std::size_t done, std::size_t total) {
    // Prevents a division by zero and a wrap of the unsigned total - done. With 10 of 40 items
    // done in 20 s, 20 / 10 * 30 = 60 gives "about 1 min left".
    if (done == 0 || total <= done) return std::string();
    const double seconds = std::chrono::duration<double>(elapsed).count() / static_cast<double>(done) *
                           static_cast<double>(total - done);
    if (seconds < 60) return ", about " + std::to_string(static_cast<int>(seconds + 0.5)) + " s left";
    return ", about " + std::to_string(static_cast<int>(seconds / 60 + 0.5)) + " min left";
}

std::string FormatCoordinate(double degrees) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.6f", degrees);
    return buffer;
}

std::string IndentLines(const icu::UnicodeString& text, const std::string& prefix) {
    std::string utf8 = ToUtf8(text);
    if (utf8.empty()) return std::string();
    std::string out = prefix;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        char c = utf8[i];
        if (c == '\r' || c == '\n') {
            // Skips the LF of a CR LF pair, which would otherwise add an empty prefixed line.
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
