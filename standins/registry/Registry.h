// The machine registry of this platform: HKEY_CLASSES_ROOT and HKEY_LOCAL_MACHINE as trees of
// keys holding a default value and named string or DWORD values. The whole registry lives in one
// text file in the .reg export format. Which file (DefaultStorePath):
//   1. the one the environment variable QX_REGISTRY_FILE names;
//   2. for a system-wide installation, <sysconfdir>/vantrel-qx/registry.reg (/etc/... for the
//      prefix /usr), written by root when the adapters are registered and only readable by
//      everyone else, so that no page's process can change which library a browser loads;
//      when this file exists a user's own file is not read at all;
//   3. otherwise the user's own $XDG_CONFIG_HOME/vantrel-qx/registry.reg, or
//      $HOME/.config/vantrel-qx/registry.reg;
//   4. none without HOME and XDG_CONFIG_HOME: opening a store then fails with a sentence.
//
// The file decides which module the COM loader opens and which device library the Netscape
// plugin loads, so it is read only when nobody but this user or root could have written it, as
// ssh treats its key files: the file and each folder above it must belong to this user or to
// root, and neither the file nor its own folder may be writable by group or others (a folder
// further up may be, when its sticky bit is set, as /tmp's is). A symbolic link is followed,
// and the folder of each link is checked too. A file whose permissions deny this process
// writing is refused to writers with access denied rather than replaced.
//
// A Store is a snapshot of that file. Readers take no lock: the file is only ever replaced whole
// by a rename, so a reader sees either the old or the new content. A writer holds an exclusive
// flock on "<file>.lock" from opening until the Store is destroyed, so a second writing process
// blocks in its constructor until the first is done; Commit writes a temporary file beside the
// registry file (the link's target, when the path is a symbolic link), gives it the old file's
// mode and owner, flushes it and renames it over the old one; a writer that finds temporary
// copies on taking the lock removes them, since only a writer that died can have left them.
// Key names and value names are compared without regard to ASCII case and keep the case they
// were created with.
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

// The store path chosen as above; empty when there is none (no HOME nor XDG_CONFIG_HOME).
std::string DefaultStorePath();

// Why DefaultStorePath has none, and where it would look: a sentence for the user; empty when
// there is a store path.
std::string MissingStoreLocationSentence();

// "HKEY_CLASSES_ROOT" or "HKEY_LOCAL_MACHINE".
const char* RootName(Root root);

class Store {
public:
    enum class Mode { Read, Write };

    // Loads the registry file (a missing file is an empty registry). Write mode first takes the
    // writer lock, blocking while another process holds it. Throws RegistryError: for an empty
    // path, a file or folder refused as above (SystemError EACCES), and a read-only file opened
    // for writing (EACCES).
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
    std::string target_;  // path_ with symbolic links followed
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
                                      std::string_view valueName, const std::string& storePath);
std::optional<std::string> ReadString(Root root, std::string_view keyPath,
                                      std::string_view valueName);

}  // namespace qxreg

#endif
