// The machine registry of this platform: HKEY_CLASSES_ROOT and HKEY_LOCAL_MACHINE as trees of
// keys holding a default value and named string or DWORD values. The whole registry lives in one
// text file in the .reg export format, whose path comes from the environment variable
// QX_REGISTRY_FILE (default: $XDG_CONFIG_HOME/vantrel-qx/registry.reg, or ~/.config/... without
// XDG_CONFIG_HOME).
//
// A Store is a snapshot of that file. Readers take no lock: the file is only ever replaced whole
// by a rename, so a reader sees either the old or the new content. A writer holds an exclusive
// flock on "<file>.lock" from opening until the Store is destroyed, so a second writing process
// blocks in its constructor until the first is done; Commit writes a temporary file beside the
// registry file, flushes it and renames it over the old one. Key names and value names are
// compared without regard to ASCII case and keep the case they were created with.
//
// One writing Store per process at a time: a second one in the same process would wait for the
// first one's lock forever. Stores are not shared between threads.
#ifndef QX_STANDINS_REGISTRY_H
#define QX_STANDINS_REGISTRY_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qxreg {

enum class Root { ClassesRoot, LocalMachine };

enum class ValueType {
    String,  // REG_SZ
    Dword,   // REG_DWORD
    Other    // any other .reg value kind, kept verbatim so that a rewrite loses nothing
};

struct Value {
    ValueType type = ValueType::String;
    std::string text;     // String: the text (UTF-8); Other: the .reg text after '='
    uint32_t dword = 0;   // Dword only
};

// A registry file that cannot be read, parsed, locked or written. SystemError() is the errno of
// the failing system call, or 0 for a file that is not in the .reg format.
class RegistryError : public std::runtime_error {
public:
    RegistryError(const std::string& message, int systemError)
        : std::runtime_error(message), systemError_(systemError) {}
    int SystemError() const { return systemError_; }

private:
    int systemError_;
};

// The store path named by QX_REGISTRY_FILE, or the per-user default.
std::string DefaultStorePath();

// "HKEY_CLASSES_ROOT" or "HKEY_LOCAL_MACHINE".
const char* RootName(Root root);

class Store {
public:
    enum class Mode { Read, Write };

    // Loads the registry file (a missing file is an empty registry). Write mode first takes the
    // writer lock, blocking while another process holds it. Throws RegistryError.
    explicit Store(Mode mode, std::string path = DefaultStorePath());
    ~Store();

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& Path() const { return path_; }

    // Key paths are backslash-separated below the root ("SOFTWARE\\Vantrel\\QXWeb"); the empty
    // path is the root itself. The empty value name is the key's default value.
    bool KeyExists(Root root, std::string_view keyPath) const;
    std::optional<Value> QueryValue(Root root, std::string_view keyPath,
                                    std::string_view valueName) const;
    // The value only when it is a string.
    std::optional<std::string> QueryString(Root root, std::string_view keyPath,
                                           std::string_view valueName) const;
    // The value only when it is a DWORD.
    std::optional<uint32_t> QueryDword(Root root, std::string_view keyPath,
                                       std::string_view valueName) const;
    // Names as created, in case-insensitive order. Empty for a missing key.
    std::vector<std::string> SubkeyNames(Root root, std::string_view keyPath) const;
    std::vector<std::string> ValueNames(Root root, std::string_view keyPath) const;

    // The changes below exist only in this snapshot until Commit. They throw std::logic_error on
    // a Store opened for reading.
    // Key paths, value names and string values holding a line break throw std::invalid_argument:
    // the file has no way to write them.
    void CreateKey(Root root, std::string_view keyPath);  // with any missing parents
    void SetString(Root root, std::string_view keyPath, std::string_view valueName,
                   std::string_view text);
    void SetDword(Root root, std::string_view keyPath, std::string_view valueName, uint32_t value);
    bool DeleteValue(Root root, std::string_view keyPath, std::string_view valueName);
    // Deletes the key with everything below it; false when it did not exist. A root stays.
    bool DeleteTree(Root root, std::string_view keyPath);
    // Deletes the key only when it has no subkeys (its values go with it).
    bool DeleteKeyIfEmpty(Root root, std::string_view keyPath);

    // Writes the snapshot to the registry file atomically. Throws RegistryError; the file is then
    // unchanged and the snapshot still holds the changes.
    void Commit();

    // The snapshot in .reg format, exactly as Commit writes it.
    std::string Serialize() const;

    struct Key;

private:
    Key* Find(Root root, std::string_view keyPath) const;
    Key& Ensure(Root root, std::string_view keyPath);
    void RequireWritable() const;

    std::string path_;
    Mode mode_;
    // Owned here so that a constructor that throws after locking still unlocks.
    struct LockFd {
        int fd = -1;
        LockFd() = default;
        LockFd(const LockFd&) = delete;
        LockFd& operator=(const LockFd&) = delete;
        ~LockFd();
    } lock_;
    std::unique_ptr<Key> roots_[2];
};

// One value read in one call, for clients that need a single string (an installation path):
// nothing when the store cannot be read, the key or value is missing or the value is no string.
std::optional<std::string> ReadString(Root root, std::string_view keyPath,
                                      std::string_view valueName,
                                      const std::string& storePath = DefaultStorePath());

}  // namespace qxreg

#endif
