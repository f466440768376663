// The registry seam over the Win32 registry: the narrow (ANSI) calls, so paths and values are
// the bytes the platform stores for the system code page.
#include "RegistryKey.h"

#include <windows.h>

namespace qxregistry {

struct RegistryKey::Backend {
    HKEY key = nullptr;
    ~Backend() {
        if (key != nullptr) ::RegCloseKey(key);
    }
};

RegistryKey::RegistryKey() = default;
RegistryKey::~RegistryKey() = default;

long RegistryKey::Open(Root root, const std::string& path, uint32_t access) {
    Close();
    auto backend = std::make_unique<Backend>();
    const HKEY parent = root == Root::ClassesRoot ? HKEY_CLASSES_ROOT : HKEY_LOCAL_MACHINE;
    const LONG result = ::RegOpenKeyExA(parent, path.c_str(), 0, access, &backend->key);
    if (result != ERROR_SUCCESS) return result;
    backend_ = std::move(backend);
    return kSuccess;
}

bool RegistryKey::IsOpen() const { return backend_ != nullptr; }

void RegistryKey::Close() { backend_.reset(); }

long RegistryKey::QueryValue(const std::string& name, void* buffer, uint32_t* size) const {
    if (!backend_ || size == nullptr) return ERROR_FILE_NOT_FOUND;
    DWORD bytes = *size;
    const LONG result = ::RegQueryValueExA(backend_->key, name.c_str(), nullptr, nullptr,
                                           static_cast<BYTE*>(buffer), &bytes);
    *size = bytes;
    return result;
}

}  // namespace qxregistry
