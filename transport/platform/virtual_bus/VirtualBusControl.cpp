/*
 * Answers strings and report lengths from the stored description without any traffic; only the
 * buffer request goes through the derived class's Exchange.
 */
#include "VirtualBusControl.h"

#include <algorithm>
#include <cstdlib>

namespace dmGantry {
namespace platform {

namespace {

const char kOkLine[] = "QXVBUS/1 OK";

bool ParseLength(const VirtualBusDescription& description, const char* key, uint16_t& out) {
    auto found = description.values.find(key);
    if (found == description.values.end()) return false;
    const std::string& text = found->second;
    // The length limit keeps strtoul from overflowing, and the digit check refuses the signs and
    // spaces it would accept. "65535" passes, "65536" fails the range check below, and "000064" is
    // too long.
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    if (value > 0xFFFF) return false;
    out = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

bool VirtualBusControl::SetNumInputBuffers(uint32_t count) {
    std::string request = "QXVBUS/1 BUFFERS " + std::to_string(count);
    std::string answer;
    std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kVirtualBusHandshakeTimeoutMs);
    // One deadline covers both the sending and the wait for the answer.
    if (!Exchange(request, answer, deadline)) return false;
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    return answer == kOkLine;
}

HidControl::CapsStatus VirtualBusControl::GetReportLengths(uint16_t& inputLength, uint16_t& outputLength) {
    // An absent key is told apart from a bad value: without "input" the result is NoPreparsedData,
    // with "input=abc" it is CapsFailed.
    if (!description_.Has("input") || !description_.Has("output")) return NoPreparsedData;
    // Parsed into locals so that the caller's values stay unchanged unless both lengths are valid.
    uint16_t input = 0;
    uint16_t output = 0;
    if (!ParseLength(description_, "input", input) || !ParseLength(description_, "output", output))
        return CapsFailed;
    inputLength = input;
    outputLength = output;
    return CapsOk;
}

bool VirtualBusControl::Lookup(const char* key, std::string& out) const {
    auto found = description_.values.find(key);
    if (found == description_.values.end()) return false;
    out = found->second;
    return true;
}

}  // namespace platform
}  // namespace dmGantry
