#include "ProgramPlaces.h"

#include <windows.h>

namespace qxlink {

std::string ProgramPath() {
    char self[4096];
    DWORD n = ::GetModuleFileNameA(nullptr, self, sizeof self);
    if (n == 0 || n >= sizeof self) return std::string();
    return std::string(self, static_cast<size_t>(n));
}

const char* TemporaryDirectoryVariable() { return "TEMP"; }

}  // namespace qxlink
