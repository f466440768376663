// The one registry service the adapters call, shaped like the platform's own calls: open a key
// under HKEY_LOCAL_MACHINE or HKEY_CLASSES_ROOT with an access mask, read one value's bytes
// without asking for its type, close the key. On Windows it is the Win32 registry; on Linux it
// is the project's registry stand-in (standins/registry). Results are Win32 error codes
// (0 for success) on both, so callers read the same answers everywhere. A key is used on the
// thread that opened it.
#ifndef QX_PLATFORM_REGISTRY_REGISTRY_KEY_H
#define QX_PLATFORM_REGISTRY_REGISTRY_KEY_H

#include <cstdint>
#include <memory>
#include <string>

namespace qxregistry {

enum class Root { ClassesRoot, LocalMachine };

// KEY_READ: query values, enumerate subkeys, notify, read control.
constexpr uint32_t kKeyRead = 0x20019;

constexpr long kSuccess = 0;           // ERROR_SUCCESS
constexpr long kFileNotFound = 2;      // ERROR_FILE_NOT_FOUND: no such key or value
constexpr long kAccessDenied = 5;      // ERROR_ACCESS_DENIED
constexpr long kMoreData = 234;        // ERROR_MORE_DATA: the value does not fit the buffer
constexpr long kRegistryCorrupt = 1015;  // ERROR_REGISTRY_CORRUPT: the store cannot be read

// An open key; the destructor closes it.
class RegistryKey {
public:
    RegistryKey();
    ~RegistryKey();
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // Opens root\path (backslash-separated) for `access`; kFileNotFound when there is no such
    // key. A key already open here is closed first.
    long Open(Root root, const std::string& path, uint32_t access);
    bool IsOpen() const;
    void Close();

    // Copies the bytes of value `name` ("" for the default value) into `buffer`, *size bytes at
    // most, and stores in *size how many it holds: a string's text with its terminating zero,
    // a DWORD's four bytes (little-endian). kMoreData, with the needed size in *size and the
    // buffer's content unspecified, when it does not fit; kFileNotFound when there is no such
    // value.
    long QueryValue(const std::string& name, void* buffer, uint32_t* size) const;

    struct Backend;

private:
    std::unique_ptr<Backend> backend_;
};

}  // namespace qxregistry

#endif
