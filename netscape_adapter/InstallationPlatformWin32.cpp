#include "InstallationPlatform.h"

#include <windows.h>

namespace qxnetscape {

// A drive letter with its root (C:\Program Files) or a network share (\\server\share); a path
// like C:dir or \dir still depends on the current drive or folder.
bool IsAbsolutePath(const char* path) {
    const bool driveRoot = ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                           path[1] == ':' && (path[2] == '\\' || path[2] == '/');
    const bool unc = (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
    return driveRoot || unc;
}

bool IsExistingDirectory(const char* path) {
    const DWORD attributes = ::GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace qxnetscape
