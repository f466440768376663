// The folder and the last name of a '/'-separated path, for the POSIX file code of every module.
#ifndef QX_FOUNDATIONS_PATH_NAMES_H
#define QX_FOUNDATIONS_PATH_NAMES_H

#include <string>

namespace dmGantry {

// "." for a bare name, "/" for a name in the root.
inline std::string FolderOfPath(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

inline std::string NameOfPath(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace dmGantry

#endif
