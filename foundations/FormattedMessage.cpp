/*
 * Formats into a fixed buffer, where vsnprintf cuts longer text and still terminates it; a
 * formatting error gives an empty string.
 */
#include "FormattedMessage.h"

#include <cstdarg>
#include <cstdio>

namespace dmGantry {

std::string FormatText(const char* format, ...) {
    char buffer[512];
    va_list arguments;
    va_start(arguments, format);
    int written = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    if (written < 0) return std::string();
    return std::string(buffer);
}

}  // namespace dmGantry
