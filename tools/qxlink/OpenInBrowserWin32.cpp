#include "OpenInBrowser.h"

#include <windows.h>

#include <shellapi.h>

namespace qxlink {

bool OpenInBrowser(const std::string& url, std::string& error) {
    // The address is ASCII: no conversion beyond widening is needed.
    std::wstring wide(url.begin(), url.end());
    HINSTANCE result = ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (reinterpret_cast<INT_PTR>(result) <= 32) {
        error = "Windows found no web browser to open it with";
        return false;
    }
    return true;
}

}  // namespace qxlink
