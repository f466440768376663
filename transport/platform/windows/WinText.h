// Text at the edge of the Win32 calls: the seam speaks UTF-8, SetupAPI's A functions the
// system code page, the HID string queries and CreateFileW UTF-16.
#ifndef QX_TRANSPORT_PLATFORM_WINDOWS_WIN_TEXT_H
#define QX_TRANSPORT_PLATFORM_WINDOWS_WIN_TEXT_H

#include <string>

namespace dmGantry {
namespace platform {
namespace windows {

std::string Utf8FromWide(const std::wstring& text);
std::wstring WideFromUtf8(const std::string& text);
// From the system's default (ANSI) code page.
std::string Utf8FromAnsi(const std::string& text);

}  // namespace windows
}  // namespace platform
}  // namespace dmGantry

#endif
