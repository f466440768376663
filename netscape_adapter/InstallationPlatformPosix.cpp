#include "InstallationPlatform.h"

#include <sys/stat.h>

namespace qxnetscape {

bool IsAbsolutePath(const char* path) { return path[0] == '/'; }

bool IsExistingDirectory(const char* path) {
    struct stat status;
    return ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// The device library is loaded by its full path and finds its own dependencies through its
// run path, so there is no search directory to add here.
bool AddLibrarySearchDirectory(const char*) { return true; }

}  // namespace qxnetscape
