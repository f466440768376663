#include "InstallationPlatform.h"

#include <windows.h>

namespace qxnetscape {

bool IsExistingDirectory(const char* path) {
    const DWORD attributes = ::GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// dmGantry.dll and the runtime libraries it imports live in the installation directory, which
// is not where the browser's own executable is; the loader finds them there only once it is
// the additional search directory. It stays in force for the life of the process.
bool AddLibrarySearchDirectory(const char* path) { return ::SetDllDirectoryA(path) != FALSE; }

}  // namespace qxnetscape
