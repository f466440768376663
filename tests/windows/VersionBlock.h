// One string of a module's version block, as Windows and browsers read it: the US English,
// code page 1252 table. Empty when the module or the entry is missing.
#ifndef QX_WINDOWS_TESTS_VERSION_BLOCK_H
#define QX_WINDOWS_TESTS_VERSION_BLOCK_H

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace driver {

inline std::optional<std::string> VersionString(const std::string& module, const char* name) {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeA(module.c_str(), &ignored);
    if (size == 0) return std::nullopt;
    std::vector<char> block(size);
    if (!::GetFileVersionInfoA(module.c_str(), 0, size, block.data())) return std::nullopt;
    void* value = nullptr;
    UINT length = 0;
    const std::string path = std::string("\\StringFileInfo\\040904E4\\") + name;
    if (!::VerQueryValueA(block.data(), path.c_str(), &value, &length) || length == 0) {
        return std::nullopt;
    }
    return std::string(static_cast<const char*>(value));
}

}  // namespace driver

#endif
