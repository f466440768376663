/*
 * Asks the system for the running executable's path and cuts it at the last slash or backslash, so
 * /opt/qx/qxlink gives /opt/qx; a failed query gives an empty string.
 */
#include "ProgramDirectory.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace qxlink {

std::string ProgramDirectory() {
    char self[4096];
#if defined(_WIN32)
    DWORD n = ::GetModuleFileNameA(nullptr, self, sizeof self);
    if (n == 0 || n >= sizeof self) return std::string();
#else
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return std::string();
#endif
    // readlink writes no terminating zero, so the returned length bounds the string.
    std::string path(self, static_cast<size_t>(n));
    std::string::size_type slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace qxlink
