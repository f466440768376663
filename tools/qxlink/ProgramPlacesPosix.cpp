#include "ProgramPlaces.h"

#include <unistd.h>

namespace qxlink {

std::string ProgramPath() {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return std::string();
    return std::string(self, static_cast<size_t>(n));
}

const char* TemporaryDirectoryVariable() { return "TMPDIR"; }

}  // namespace qxlink
