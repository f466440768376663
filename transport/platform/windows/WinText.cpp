/*
 * Converts in two calls, one to measure and one to fill, with UTF-16 as the step between ANSI and
 * UTF-8; a failed measurement yields an empty string.
 */
#include "WinText.h"

#include <windows.h>

namespace dmGantry {
namespace platform {
namespace windows {

namespace {

std::wstring WideFrom(UINT codePage, const std::string& text) {
    // Win32 rejects a zero length, so empty text returns early.
    if (text.empty()) return std::wstring();
    // The explicit size leaves the terminator out of the count: "abc" measures 3.
    const int length = ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) return std::wstring();
    std::wstring out(static_cast<size_t>(length), L'\0');
    ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), &out[0], length);
    return out;
}

}  // namespace

std::string Utf8FromWide(const std::wstring& text) {
    if (text.empty()) return std::string();
    // Lengths differ between encodings: the euro sign is one UTF-16 unit but three bytes here.
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                             nullptr, nullptr);
    if (length <= 0) return std::string();
    std::string out(static_cast<size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], length, nullptr,
                          nullptr);
    return out;
}

std::wstring WideFromUtf8(const std::string& text) { return WideFrom(CP_UTF8, text); }

std::string Utf8FromAnsi(const std::string& text) { return Utf8FromWide(WideFrom(CP_ACP, text)); }

}  // namespace windows
}  // namespace platform
}  // namespace dmGantry
