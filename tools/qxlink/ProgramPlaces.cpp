#include "ProgramPlaces.h"

#include <cstdlib>

namespace qxlink {

std::string ProgramDirectory() {
    const std::string path = ProgramPath();
    std::string::size_type slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string TemporaryDirectory() {
    const char* base = std::getenv(TemporaryDirectoryVariable());
    return base != nullptr && *base != '\0' ? base : "/tmp";
}

}  // namespace qxlink
