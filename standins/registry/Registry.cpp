/*
 * Keeps a registry of keys and values in one text file in the .reg format. Building a Store
 * resolves and checks the path, takes a lock if it is to write, and loads the whole file into two
 * trees in memory, one for each root. Queries and edits work on those trees alone, and Commit
 * writes them out to a temporary copy that is renamed over the file. A writer holds its lock from
 * before the load until the Store is destroyed, so two writers cannot overwrite each other's
 * changes. Readers take no lock, and edits that are not committed are lost.
 */
#include "registry/Registry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qxreg {

namespace {

// Serialize writes this line, while the loader also takes REGEDIT4, so a file that came with that
// header leaves Commit with this one.
const char kHeader[] = "Windows Registry Editor Version 5.00";

// Folds ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 letters, stay
// as they are. The maps of Key are indexed by the result, so an insertion or lookup that skipped
// this would miss existing entries.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::vector<std::string_view> SplitPath(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The verb phrase in what runs on into the fixed text: "lock" with EACCES gives "Could not lock
// the registry file", then the path and the system's reason.
std::string SysMessage(const std::string& what, const std::string& path, int err) {
    return "Could not " + what + " the registry file " + path + ": " + std::strerror(err) + ".";
}

// The counterpart of ParseQuoted: C:\a is written as "C:\\a". Line breaks have no escape here,
// which is why the setters refuse them.
std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Reads a quoted .reg string starting at line[pos] == '"'; pos ends after the closing quote.
bool ParseQuoted(const std::string& line, size_t& pos, std::string& out) {
    if (pos >= line.size() || line[pos] != '"') return false;
    ++pos;
    out.clear();
    while (pos < line.size()) {
        char c = line[pos++];
        if (c == '"') return true;
        // A backslash makes the next character literal, whatever it is, so \n yields the letter n.
        // A line that ends right after the backslash, or before a closing quote, is rejected.
        if (c == '\\') {
            if (pos >= line.size()) return false;
            c = line[pos++];
        }
        out += c;
    }
    return false;
}

// For /a/b/r.reg this makes /a and then /a/b; the search starts at index 1 to pass over the
// leading slash, and the last component is never created. Mode 0755 leaves out the group and other
// write bits that CheckFolders refuses.
void MakeParentDirectories(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string dir = path.substr(0, slash);
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            throw RegistryError(SysMessage("create the folder of", path, errno), errno);
        }
    }
}

// Closes a descriptor on every path out of Commit.
class FdCloser {
public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Gives up ownership so that Commit can close the descriptor itself and see the result,
    // without the destructor closing the same number again.
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

}  // namespace

// A node owns its subkeys, so erasing one map entry frees the whole subtree, and a Key keeps its
// address while siblings are added. The names hold the spelling to show and to save, the map
// indexes the one to search by.
struct Store::Key {
    std::string name;
    std::map<std::string, std::pair<std::string, Value> > values;  // lower name -> (name, value)
    std::map<std::string, std::unique_ptr<Key> > subkeys;          // lower name -> key
};

// The first source that applies wins, and an empty result means there is none, which makes the
// Store constructor throw. Only QX_REGISTRY_FILE may be a relative path; XDG_CONFIG_HOME and HOME
// are passed over unless they start with a slash.
std::string DefaultStorePath() {
    if (const char* env = std::getenv("QX_REGISTRY_FILE"); env != nullptr && *env != '\0') {
        return env;
    }
#ifdef QX_MACHINE_REGISTRY_FILE
    // A system-wide installation owns the registry: a user's own file must not be able to
    // override what it says about which library the browser loads.
    struct stat machine;
    // Because lstat looks at the name itself, a link whose target is missing still counts as
    // present, and the per-user paths below are not tried.
    if (::lstat(QX_MACHINE_REGISTRY_FILE, &machine) == 0) return QX_MACHINE_REGISTRY_FILE;
#endif
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
        return std::string(xdg) + "/vantrel-qx/registry.reg";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        return std::string(home) + "/.config/vantrel-qx/registry.reg";
    }
    // A shared temporary folder is no place for it: any local user could create the file first.
    return std::string();
}

namespace {

const char kNoStoreLocation[] =
    "There is no per-user location for the registry file, because neither HOME nor XDG_CONFIG_HOME "
    "is set to an absolute path: it would be $XDG_CONFIG_HOME/vantrel-qx/registry.reg, or else "
    "$HOME/.config/vantrel-qx/registry.reg. Set one of them, or QX_REGISTRY_FILE to the file to use.";

}  // namespace

std::string MissingStoreLocationSentence() {
    return DefaultStorePath().empty() ? kNoStoreLocation : std::string();
}

// Used both to write key lines and to recognise them on loading, where the comparison is
// case-sensitive.
const char* RootName(Root root) {
    return root == Root::ClassesRoot ? "HKEY_CLASSES_ROOT" : "HKEY_LOCAL_MACHINE";
}

namespace {

// For example, r.reg gives a dot, /r.reg gives / and /a/r.reg gives /a.
std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Nothing is normalised: a dot in /home/u becomes /home/u/. and CheckFolders then sees that folder
// twice, as an ancestor and as the file's own.
std::string Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
    throw RegistryError("The registry file " + path + " is refused because " + why + ".", EACCES);
}

// Root is accepted beside the effective user because it can change a file whatever its mode says.
bool TrustedOwner(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

// Every folder from the root down to the file's own one must belong to this user or to root,
// and none that another user can write may hold it, or that user could put a file of their
// choosing in its place. A folder whose sticky bit is set (such as /tmp) lets nobody rename
// or remove what another user made in it, so it may sit above the file's folder, though not be
// that folder.
void CheckFolders(const std::string& storePath, const std::string& directory) {
    const std::string dir = Absolute(directory);
    // For /a/b the chain is /, /a and /a/b, checked from the top down.
    std::vector<std::string> chain{"/"};
    for (size_t slash = dir.find('/', 1); slash != std::string::npos;
         slash = dir.find('/', slash + 1)) {
        chain.push_back(dir.substr(0, slash));
    }
    if (dir != "/") chain.push_back(dir);
    for (size_t i = 0; i < chain.size(); ++i) {
        struct stat st;
        // This follows links, so the owner and mode examined are those of the folder a link leads
        // to.
        if (::stat(chain[i].c_str(), &st) != 0) {
            if (errno == ENOENT) return;  // the rest will be made by the first writer
            throw RegistryError(SysMessage("check the folder of", storePath, errno), errno);
        }
        if (!S_ISDIR(st.st_mode)) return;  // opening the file will say why it cannot
        if (!TrustedOwner(st)) Refuse(storePath, "its folder " + chain[i] + " belongs to another user");
        const bool own = i + 1 == chain.size();
        // With /tmp at mode 1777, /tmp/x/r.reg gets past /tmp because of the sticky bit, but
        // /tmp/r.reg is refused because /tmp is then the file's own folder.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (own || (st.st_mode & S_ISVTX) == 0)) {
            Refuse(storePath, "its folder " + chain[i] + " can be written by other users");
        }
    }
}

void CheckFile(const std::string& storePath, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) Refuse(storePath, "it is not a regular file");
    if (!TrustedOwner(st)) Refuse(storePath, "it belongs to another user");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        Refuse(storePath, "it can be written by other users");
    }
}

// Whether the file's permission bits let this process change it. Root may change what belongs
// to others, but a file its own owner made read-only stays read-only for everyone, as a key
// whose access list denies writing does.
bool PermitsWriting(const struct stat& st) {
    const uid_t me = ::geteuid();
    // The first class that matches decides, as it does in the kernel: an owner without the write
    // bit is denied even if the group has it. For the group, only the effective group ID is
    // compared.
    if (st.st_uid == me) return (st.st_mode & S_IWUSR) != 0;
    if (me == 0) return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
    if (st.st_gid == ::getegid()) return (st.st_mode & S_IWGRP) != 0;
    return (st.st_mode & S_IWOTH) != 0;
}

[[noreturn]] void DenyWriting(const std::string& storePath) {
    throw RegistryError("Access to the registry file " + storePath +
                            " is denied: the file is read-only.",
                        EACCES);
}

// The file a path leads to after following symbolic links, so that a rewrite replaces the
// target and keeps the link. Each link's folder is checked as well: whoever can write it can
// point the link elsewhere.
std::string FollowLinks(const std::string& storePath) {
    std::string path = storePath;
    // The limit ends a cycle of links, which is reported as ELOOP after 40 hops.
    for (int hops = 0; hops < 40; ++hops) {
        CheckFolders(storePath, DirectoryOf(path));
        struct stat st;
        // A failed lstat ends the walk as well, so a file that does not exist yet gives a usable
        // path for the first Commit.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        // Some file systems report size 0 for a link, hence the fallback of 255. readlink adds no
        // terminating null, so the string is built from the returned length.
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size() - 1);
        if (n < 0) throw RegistryError(SysMessage("follow the link of", storePath, errno), errno);
        std::string next(target.data(), static_cast<size_t>(n));
        // A relative target counts from the link's own folder: /a/r.reg pointing to ../b/x becomes
        // /a/../b/x.
        path = next[0] == '/' ? next : DirectoryOf(path) + "/" + next;
    }
    throw RegistryError(SysMessage("follow the link of", storePath, ELOOP), ELOOP);
}

// Commit builds its temporary name from this and the process ID, as in r.reg.tmp.4211, and
// RemoveOrphanedCopies searches by the same prefix. The two must agree, and the lock file's name
// must not match.
const char kTempInfix[] = ".tmp.";

// Only a writer holding the lock makes temporary copies, so any found while holding it were
// left by a writer that died before renaming its copy.
void RemoveOrphanedCopies(const std::string& target) {
    const std::string prefix = BaseNameOf(target) + kTempInfix;
    const std::string dir = DirectoryOf(target);
    DIR* d = ::opendir(dir.c_str());
    // Cleaning up is optional: a folder that cannot be listed does not stop the writer.
    if (d == nullptr) return;
    while (struct dirent* entry = ::readdir(d)) {
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
            ::unlinkat(::dirfd(d), entry->d_name, 0);
        }
    }
    ::closedir(d);
}

}  // namespace

// Loads everything up front, in an order that matters: the path is resolved before the lock is
// named after it, and the lock is held before the file is read. If a later step throws, the lock_
// member is still destroyed and lets the lock go.
Store::Store(Mode mode, std::string path) : path_(std::move(path)), mode_(mode) {
    roots_[0] = std::make_unique<Key>();
    roots_[0]->name = RootName(Root::ClassesRoot);
    roots_[1] = std::make_unique<Key>();
    roots_[1]->name = RootName(Root::LocalMachine);

    if (path_.empty()) {
        throw RegistryError(kNoStoreLocation, ENOENT);
    }
    // target_ is the file that is read and replaced; path_ stays as the caller gave it and serves
    // the messages.
    target_ = FollowLinks(path_);

    if (mode_ == Mode::Write) {
        MakeParentDirectories(target_);
        // The lock sits in a file of its own because Commit replaces the target: a lock on the old
        // file would not hold back a writer that opens the new one.
        std::string lockPath = target_ + ".lock";
        lock_.fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lock_.fd < 0) throw RegistryError(SysMessage("open the lock of", path_, errno), errno);
        // Waits until another writer's Store is gone; a signal that interrupts the wait only
        // starts it again.
        while (::flock(lock_.fd, LOCK_EX) != 0) {
            if (errno != EINTR) throw RegistryError(SysMessage("lock", path_, errno), errno);
        }
        RemoveOrphanedCopies(target_);
    }

    std::string content;
    {
        int fd = ::open(target_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            // No file yet means an empty registry for readers and writers alike. The two roots
            // already exist, so queries work and simply find nothing.
            if (errno == ENOENT) return;
            throw RegistryError(SysMessage("read", path_, errno), errno);
        }
        FdCloser closer(fd);
        struct stat st;
        // The checks use the open descriptor, so they apply to the very file that is read below,
        // even if the name is pointed elsewhere meanwhile.
        if (::fstat(fd, &st) != 0) throw RegistryError(SysMessage("read", path_, errno), errno);
        CheckFile(path_, st);
        // Refusing here spares the caller a set of edits that Commit would turn down.
        if (mode_ == Mode::Write && !PermitsWriting(st)) DenyWriting(path_);
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw RegistryError(SysMessage("read", path_, errno), errno);
            }
            if (n == 0) break;
            content.append(buf, static_cast<size_t>(n));
        }
    }
    std::istringstream in(content);

    std::string line;
    int lineNo = 0;
    Key* current = nullptr;
    bool sawHeader = false;
    // A callable the compiler knows never returns (a lambda cannot say so), so that what a
    // failed branch leaves unset is not taken for used.
    struct Failure {
        // Both members are references, so the message shows the line number at the moment of
        // failure, not at the time fail was built.
        const std::string& path;
        const int& lineNo;
        [[noreturn]] void operator()(const char* why) const {
            std::ostringstream msg;
            msg << "The registry file " << path << " is not in the .reg format: " << why
                << " at line " << lineNo << ".";
            throw RegistryError(msg.str(), 0);
        }
    } const fail{path_, lineNo};
    {
        while (std::getline(in, line)) {
            ++lineNo;
            // Every carriage return at the end goes: a value kept verbatim must not end in one, or
            // the rewrite, whose lines end in a line feed alone, would lose it.
            while (!line.empty() && line.back() == '\r') line.pop_back();
            if (lineNo == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
            // Blank lines may come before the header, but a comment line may not.
            if (!sawHeader) {
                if (line.empty()) continue;
                if (line != kHeader && line != "REGEDIT4") fail("the header line is missing");
                sawHeader = true;
                continue;
            }
            if (line.empty() || line[0] == ';') continue;
            if (line[0] == '[') {
                // The last bracket closes the line, so a key name may contain one:
                // [HKEY_CLASSES_ROOT\a]b] names the key a]b. Text after that bracket is ignored.
                size_t close = line.rfind(']');
                if (close == std::string::npos) fail("a key line has no closing bracket");
                std::string full = line.substr(1, close - 1);
                size_t slash = full.find('\\');
                std::string rootName = full.substr(0, slash);
                Root root;
                if (rootName == RootName(Root::ClassesRoot)) {
                    root = Root::ClassesRoot;
                } else if (rootName == RootName(Root::LocalMachine)) {
                    root = Root::LocalMachine;
                } else {
                    fail("a key lies outside HKEY_CLASSES_ROOT and HKEY_LOCAL_MACHINE");
                }
                std::string rest = slash == std::string::npos ? "" : full.substr(slash + 1);
                // A key listed twice is merged, since Ensure returns the existing node. The
                // pointer stays valid while more keys are added because nodes are held through
                // unique_ptr.
                current = &Ensure(root, rest);
                continue;
            }
            if (current == nullptr) fail("a value comes before any key");
            std::string name;
            size_t pos = 0;
            // The default value is stored under an empty name, the same name callers pass to read
            // or set it.
            if (line[0] == '@') {
                pos = 1;
            } else if (!ParseQuoted(line, pos, name)) {
                fail("a value name is not quoted correctly");
            }
            if (pos >= line.size() || line[pos] != '=') fail("a value has no '='");
            ++pos;
            Value value;
            if (pos < line.size() && line[pos] == '"') {
                if (!ParseQuoted(line, pos, value.text) || pos != line.size()) {
                    fail("a string value is not quoted correctly");
                }
                value.type = ValueType::String;
            } else if (line.compare(pos, 6, "dword:") == 0) {
                std::string digits = line.substr(pos + 6);
                char* end = nullptr;
                unsigned long v = std::strtoul(digits.c_str(), &end, 16);
                // The length is fixed at eight: dword:0000001f gives 31, while dword:1f is
                // refused.
                if (digits.size() != 8 || *end != '\0') fail("a DWORD value is not 8 hex digits");
                value.type = ValueType::Dword;
                value.dword = static_cast<uint32_t>(v);
            } else {
                // Kinds this store does not interpret, such as hex data, are kept as text with
                // their line breaks, so Serialize can write them back unchanged. QueryString and
                // QueryDword report them as absent.
                value.type = ValueType::Other;
                value.text = line.substr(pos);
                // hex values continue on the next line after a trailing backslash
                while (!value.text.empty() && value.text.back() == '\\') {
                    std::string more;
                    if (!std::getline(in, more)) fail("a continued value ends the file");
                    ++lineNo;
                    while (!more.empty() && more.back() == '\r') more.pop_back();
                    value.text += "\n" + more;
                }
            }
            // When a value appears twice under a key, the later line wins, along with its spelling
            // of the name.
            current->values[Lower(name)] = {name, value};
        }
        // A file of zero bytes passes as an empty registry, but one that holds only blank lines
        // does not.
        if (!sawHeader && lineNo > 0) fail("the header line is missing");
    }
}

// Defined here because Key is complete only in this file, and unique_ptr needs the complete type
// to delete it.
Store::~Store() = default;

Store::LockFd::~LockFd() {
    if (fd >= 0) ::close(fd);  // closing the descriptor drops the flock
}

// Creates nothing and returns null at the first missing part. An empty path gives the root node,
// never null.
Store::Key* Store::Find(Root root, std::string_view keyPath) const {
    Key* key = roots_[root == Root::ClassesRoot ? 0 : 1].get();
    for (std::string_view part : SplitPath(keyPath)) {
        auto it = key->subkeys.find(Lower(part));
        if (it == key->subkeys.end()) return nullptr;
        key = it->second.get();
    }
    return key;
}

Store::Key& Store::Ensure(Root root, std::string_view keyPath) {
    Key* key = roots_[root == Root::ClassesRoot ? 0 : 1].get();
    for (std::string_view part : SplitPath(keyPath)) {
        // The index operator adds an empty slot for a missing part, which is filled at once. An
        // existing key keeps its first spelling: after TypeLib, a call with typelib reaches the
        // same node without renaming it.
        std::unique_ptr<Key>& slot = key->subkeys[Lower(part)];
        if (!slot) {
            slot = std::make_unique<Key>();
            slot->name = std::string(part);
        }
        key = slot.get();
    }
    return *key;
}

void Store::RequireWritable() const {
    if (mode_ != Mode::Write) {
        // This is a mistake in the calling code rather than a problem with the file, hence
        // logic_error and not RegistryError.
        throw std::logic_error("A registry store opened for reading was asked to change.");
    }
}

bool Store::KeyExists(Root root, std::string_view keyPath) const {
    return Find(root, keyPath) != nullptr;
}

std::optional<Value> Store::QueryValue(Root root, std::string_view keyPath,
                                       std::string_view valueName) const {
    Key* key = Find(root, keyPath);
    if (key == nullptr) return std::nullopt;
    auto it = key->values.find(Lower(valueName));
    if (it == key->values.end()) return std::nullopt;
    return it->second.second;
}

// A missing key, a missing value and a value of another type all give nullopt; a DWORD is not
// converted to text.
std::optional<std::string> Store::QueryString(Root root, std::string_view keyPath,
                                              std::string_view valueName) const {
    std::optional<Value> v = QueryValue(root, keyPath, valueName);
    if (!v || v->type != ValueType::String) return std::nullopt;
    return v->text;
}

std::optional<uint32_t> Store::QueryDword(Root root, std::string_view keyPath,
                                          std::string_view valueName) const {
    std::optional<Value> v = QueryValue(root, keyPath, valueName);
    if (!v || v->type != ValueType::Dword) return std::nullopt;
    return v->dword;
}

// The names come in the order of their lower-case forms, with their saved spelling. A missing key
// gives an empty list, so callers cannot tell it from a key without subkeys.
std::vector<std::string> Store::SubkeyNames(Root root, std::string_view keyPath) const {
    std::vector<std::string> names;
    if (Key* key = Find(root, keyPath)) {
        for (const auto& entry : key->subkeys) names.push_back(entry.second->name);
    }
    return names;
}

// The default value, if set, shows up as an empty string.
std::vector<std::string> Store::ValueNames(Root root, std::string_view keyPath) const {
    std::vector<std::string> names;
    if (Key* key = Find(root, keyPath)) {
        for (const auto& entry : key->values) names.push_back(entry.second.first);
    }
    return names;
}

namespace {

// A line break in a key or value name would end its line of the file early and make the whole
// registry unreadable on the next load.
void RequireNoLineBreak(std::string_view name, const char* message) {
    if (name.find('\n') != std::string_view::npos || name.find('\r') != std::string_view::npos)
        throw std::invalid_argument(message);
}

const char kKeyLineBreak[] = "A registry key name cannot hold a line break.";
const char kValueNameLineBreak[] = "A registry value name cannot hold a line break.";

}  // namespace

// Missing parents are created too, and an existing key keeps its values and subkeys.
void Store::CreateKey(Root root, std::string_view keyPath) {
    RequireWritable();
    RequireNoLineBreak(keyPath, kKeyLineBreak);
    Ensure(root, keyPath);
}

void Store::SetString(Root root, std::string_view keyPath, std::string_view valueName,
                      std::string_view text) {
    // The checks come before Ensure, so a refused call leaves no half-made key behind.
    RequireWritable();
    RequireNoLineBreak(keyPath, kKeyLineBreak);
    RequireNoLineBreak(valueName, kValueNameLineBreak);
    if (text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos) {
        throw std::invalid_argument("A registry string value cannot hold a line break.");
    }
    Value v;
    v.type = ValueType::String;
    v.text = std::string(text);
    // Replaces whatever was there, even a value of another type, and takes over the new spelling
    // of the name, unlike Ensure with keys.
    Ensure(root, keyPath).values[Lower(valueName)] = {std::string(valueName), v};
}

void Store::SetDword(Root root, std::string_view keyPath, std::string_view valueName,
                     uint32_t value) {
    RequireWritable();
    RequireNoLineBreak(keyPath, kKeyLineBreak);
    RequireNoLineBreak(valueName, kValueNameLineBreak);
    Value v;
    v.type = ValueType::Dword;
    v.dword = value;
    Ensure(root, keyPath).values[Lower(valueName)] = {std::string(valueName), v};
}

// The key itself stays, even when its last value goes. False means there was nothing to delete.
bool Store::DeleteValue(Root root, std::string_view keyPath, std::string_view valueName) {
    RequireWritable();
    Key* key = Find(root, keyPath);
    return key != nullptr && key->values.erase(Lower(valueName)) > 0;
}

bool Store::DeleteTree(Root root, std::string_view keyPath) {
    RequireWritable();
    std::vector<std::string_view> parts = SplitPath(keyPath);
    // An empty path would mean the root, which cannot be deleted.
    if (parts.empty()) return false;
    std::string_view last = parts.back();
    std::string_view parentPath = keyPath.substr(0, static_cast<size_t>(last.data() - keyPath.data()));
    Key* parent = Find(root, parentPath);
    return parent != nullptr && parent->subkeys.erase(Lower(last)) > 0;
}

// Only subkeys count as content here: a key that has values but no subkeys is deleted along with
// them.
bool Store::DeleteKeyIfEmpty(Root root, std::string_view keyPath) {
    RequireWritable();
    Key* key = Find(root, keyPath);
    if (key == nullptr || !key->subkeys.empty()) return false;
    return DeleteTree(root, keyPath);
}

// Writes a key before its subkeys and siblings in map order, so equal trees give equal text.
// Comments from the loaded file are not kept.
std::string Store::Serialize() const {
    std::string out = std::string(kHeader) + "\n\n";
    struct Walker {
        std::string& out;
        void Walk(const Key& key, const std::string& path) {
            for (const auto& entry : key.subkeys) {
                const Key& sub = *entry.second;
                std::string subPath = path + "\\" + sub.name;
                // The line is written even for a key without values, or an empty key would vanish
                // on the next load.
                out += "[" + subPath + "]\n";
                for (const auto& v : sub.values) {
                    const std::string& name = v.second.first;
                    const Value& value = v.second.second;
                    out += name.empty() ? std::string("@") : Quote(name);
                    out += '=';
                    switch (value.type) {
                        case ValueType::String: out += Quote(value.text); break;
                        case ValueType::Dword: {
                            char buf[16];
                            // Padded to the eight digits the loader insists on: 31 becomes
                            // dword:0000001f.
                            std::snprintf(buf, sizeof buf, "dword:%08x", value.dword);
                            out += buf;
                            break;
                        }
                        case ValueType::Other: out += value.text; break;
                    }
                    out += '\n';
                }
                out += '\n';
                Walk(sub, subPath);
            }
        }
    } walker{out};
    walker.Walk(*roots_[0], roots_[0]->name);
    walker.Walk(*roots_[1], roots_[1]->name);
    return out;
}

// Either replaces the file as a whole or throws and leaves the old one in place. The lock stays
// held afterwards, so the same Store can go on editing and commit again.
void Store::Commit() {
    RequireWritable();
    const std::string text = Serialize();
    // A new file may be read by everyone (a system-wide registry must be) but written by its
    // owner alone; an existing one keeps its mode and owner.
    mode_t fileMode = 0644;
    struct stat existing;
    const bool exists = ::stat(target_.c_str(), &existing) == 0;
    if (exists) {
        // Checked again because the mode may have changed since the file was loaded.
        if (!PermitsWriting(existing)) DenyWriting(path_);
        fileMode = existing.st_mode & 07777;
    }
    // The copy lies in the target's own folder, since rename cannot move a file across file
    // systems.
    std::string tempPath = target_ + kTempInfix + std::to_string(::getpid());
    // O_EXCL makes the open fail if the name is taken, and mode 0600 keeps the copy private until
    // its final mode is set.
    int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw RegistryError(SysMessage("create a temporary copy of", path_, errno), errno);
    FdCloser closer(fd);
    auto failWith = [&](const char* what) {
        // Saved first because unlink may overwrite errno before the message is built.
        int err = errno;
        ::unlink(tempPath.c_str());
        throw RegistryError(SysMessage(what, path_, err), err);
    };
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            failWith("write a temporary copy of");
        }
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        done += static_cast<size_t>(n);
    }
    // The owner is set before the mode, because changing the owner can clear the set-ID bits that
    // fchmod then restores.
    if (exists && existing.st_uid != ::geteuid() &&
        ::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
        failWith("keep the owner of");
    }
    // Unlike the mode given to open, this one is not cut down by the umask, so a new file really
    // gets 0644.
    if (::fchmod(fd, fileMode) != 0) failWith("keep the permissions of");
    // The data must be on disk before the rename makes it the registry, or a crash could leave
    // an empty file under the registry's name.
    if (::fsync(fd) != 0) failWith("flush a temporary copy of");
    // Closing can still report a failed write, so it is checked before the copy replaces the
    // registry.
    if (::close(closer.Release()) != 0) failWith("close a temporary copy of");
    // The rename is atomic: a reader opens either the whole old file or the whole new one, which
    // is why readers need no lock.
    if (::rename(tempPath.c_str(), target_.c_str()) != 0) failWith("replace");
    // Flushing the folder makes the rename itself last through a crash. A failure here is ignored,
    // as the new registry is already in place.
    int dirFd = ::open(DirectoryOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

// Folds every standard exception into nullopt, so a caller cannot tell an unreadable registry from
// a missing value. Each call loads the whole file; for several reads, one Store is cheaper and
// gives a consistent view.
std::optional<std::string> ReadString(Root root, std::string_view keyPath,
                                      std::string_view valueName, const std::string& storePath) {
    try {
        Store store(Store::Mode::Read, storePath);
        return store.QueryString(root, keyPath, valueName);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> ReadString(Root root, std::string_view keyPath,
                                      std::string_view valueName) {
    // If there is no default location the path is empty, the constructor throws, and the result is
    // nullopt.
    return ReadString(root, keyPath, valueName, DefaultStorePath());
}

}  // namespace qxreg
