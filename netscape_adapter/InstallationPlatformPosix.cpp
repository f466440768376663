#include "InstallationPlatform.h"

#include <sys/stat.h>

namespace qxnetscape {

bool IsAbsolutePath(const char* path) { return path[0] == '/'; }

bool IsExistingDirectory(const char* path) {
    struct stat status;
    return ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace qxnetscape
