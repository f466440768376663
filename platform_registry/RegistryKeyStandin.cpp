// The registry seam over the stand-in registry file: opening a key takes a read snapshot of the
// file, so one key sees one consistent state however long it stays open.
#include "RegistryKey.h"

#include <cstring>
#include <optional>

#include "registry/Registry.h"

namespace qxregistry {

struct RegistryKey::Backend {
    qxreg::Store store{qxreg::Store::Mode::Read};
    qxreg::Root root;
    std::string path;
    explicit Backend(qxreg::Root r, std::string p) : root(r), path(std::move(p)) {}
};

RegistryKey::RegistryKey() = default;
RegistryKey::~RegistryKey() = default;

long RegistryKey::Open(Root root, const std::string& path, uint32_t /*access*/) {
    Close();
    const qxreg::Root standinRoot =
        root == Root::ClassesRoot ? qxreg::Root::ClassesRoot : qxreg::Root::LocalMachine;
    std::unique_ptr<Backend> backend;
    try {
        backend = std::make_unique<Backend>(standinRoot, path);
    } catch (const qxreg::RegistryError& e) {
        // A system error of 0 is reported as a corrupt store, any other number as access denied.
        return e.SystemError() == 0 ? kRegistryCorrupt : kAccessDenied;
    }
    // The local backend is dropped here, so a failed Open leaves the key closed.
    if (!backend->store.KeyExists(standinRoot, path)) return kFileNotFound;
    backend_ = std::move(backend);
    return kSuccess;
}

bool RegistryKey::IsOpen() const { return backend_ != nullptr; }

void RegistryKey::Close() { backend_.reset(); }

long RegistryKey::QueryValue(const std::string& name, void* buffer, uint32_t* size) const {
    if (!backend_ || size == nullptr) return kFileNotFound;
    const std::optional<qxreg::Value> value =
        backend_->store.QueryValue(backend_->root, backend_->path, name);
    if (!value) return kFileNotFound;
    std::string bytes;
    if (value->type == qxreg::ValueType::Dword) {
        // Lowest byte first: 0x01020304 becomes 04 03 02 01.
        for (int shift = 0; shift < 32; shift += 8) {
            bytes += static_cast<char>((value->dword >> shift) & 0xFF);
        }
    } else {
        bytes = value->text;
        bytes += '\0';
    }
    // A null buffer also gets kMoreData and the needed size.
    if (bytes.size() > *size || (buffer == nullptr && !bytes.empty())) {
        *size = static_cast<uint32_t>(bytes.size());
        return kMoreData;
    }
    std::memcpy(buffer, bytes.data(), bytes.size());
    *size = static_cast<uint32_t>(bytes.size());
    return kSuccess;
}

}  // namespace qxregistry
