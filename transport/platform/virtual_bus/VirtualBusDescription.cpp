// The receiver's description, shared by both forms of the bus (Unix-domain and loopback TCP).
#include "VirtualBus.h"

#include <string>

namespace dmGantry {
namespace platform {

namespace {

const char kOkLine[] = "QXVBUS/1 OK";

}  // namespace

bool ParseVirtualBusDescription(const char* data, size_t size, VirtualBusDescription& out) {
    std::string text(data, size);
    // Cleared before the first line is checked, so a refused answer leaves no old values behind.
    out.values.clear();
    size_t start = 0;
    bool first = true;
    // With <=, empty text still gets one pass and fails the first-line check; after a final
    // newline the extra empty line is skipped.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first) {
            if (line != kOkLine) return false;
            first = false;
        } else if (!line.empty()) {
            size_t equals = line.find('=');
            // Splits at the first '=': "a=b=c" stores "b=c" under "a". A repeated key keeps its
            // last value.
            if (equals != std::string::npos && equals > 0)
                out.values[line.substr(0, equals)] = line.substr(equals + 1);
        }
        start = end + 1;
    }
    return !first;
}

}  // namespace platform
}  // namespace dmGantry
