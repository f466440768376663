// The file-system services the installation lookup needs beyond the registry, one backend
// per platform (InstallationPlatformPosix.cpp, InstallationPlatformWin32.cpp). Main thread
// only.
#ifndef QX_NETSCAPE_INSTALLATION_PLATFORM_H
#define QX_NETSCAPE_INSTALLATION_PLATFORM_H

namespace qxnetscape {

// Whether `path` is absolute, so that it cannot resolve against the browser's working folder.
bool IsAbsolutePath(const char* path);

// Whether `path` names an existing directory.
bool IsExistingDirectory(const char* path);

}  // namespace qxnetscape

#endif
