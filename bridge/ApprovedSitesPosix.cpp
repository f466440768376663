// The POSIX half of the approved-sites file: the path under XDG_CONFIG_HOME, the checks on the
// file and on every folder above it, and the atomic rewrite.
#include "ApprovedSites.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "PathNames.h"
#include "UniqueFd.h"

namespace qxbridge {
namespace {

using dmGantry::FolderOfPath;
using dmGantry::NameOfPath;
using dmGantry::UniqueFd;

// A folder opened only to look at it and to open what is in it needs no read permission, so
// that a home folder of mode 0711 is walked as well as any other.
#ifdef O_PATH
constexpr int kFolderAccess = O_PATH;
#else
constexpr int kFolderAccess = O_RDONLY;
#endif

int64_t Nanoseconds(const struct timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

bool OursOrRoot(const struct stat& info) { return info.st_uid == ::geteuid() || info.st_uid == 0; }

bool MakeFolders(const std::string& folder, std::string& error) {
    if (folder.empty() || folder == "." || folder == "/") return true;
    struct stat info;
    if (::stat(folder.c_str(), &info) == 0) return true;
    if (!MakeFolders(FolderOfPath(folder), error)) return false;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "The folder " + folder + " could not be created: " + std::strerror(errno) + ".";
        return false;
    }
    return true;
}

}  // namespace

std::string ApprovedSitesPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (config && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !home[0]) return "";
        base = std::string(home) + "/.config";
    }
    return base + "/vantrel-qx/approved-sites";
}

void SitesFile::Refuse(std::string problem) {
    state_ = State::Refused;
    problem_ = std::move(problem);
}

// Whoever can write a folder on the way can put a list of their choosing in the file's place,
// or the old one back after `qxlink sites revoke`: each folder from the root down must be ours
// or root's and writable by nobody else. A sticky folder (such as /tmp) lets nobody move what
// another made in it, so it may stand above the file's own folder, though not be that folder.
// The real path is walked, one folder opened relative to the one above, so that a link or a
// folder swapped in during the walk is found rather than followed.
SitesFile::SitesFile(const std::string& path) : path_(path) {
    const std::string sentenceStart = "The approved-sites file " + path_;
    std::unique_ptr<char, void (*)(void*)> real(::realpath(FolderOfPath(path_).c_str(), nullptr), std::free);
    if (!real) {
        if (errno != ENOENT) Refuse(sentenceStart + " could not be read: " + std::strerror(errno) + ".");
        return;  // the folder is made by the first `qxlink sites allow`
    }
    const std::string folder = real.get();
    UniqueFd current(::open("/", kFolderAccess | O_DIRECTORY | O_CLOEXEC));
    std::string walked = "/";
    for (std::string::size_type at = 1;; ) {
        if (current.Get() < 0) {
            if (errno == ENOENT) return;
            Refuse(sentenceStart + " could not be read: the folder " + walked + " could not be opened: " +
                   std::strerror(errno) + ".");
            return;
        }
        struct stat info;
        if (::fstat(current.Get(), &info) != 0) {
            Refuse(sentenceStart + " could not be read: " + std::strerror(errno) + ".");
            return;
        }
        const bool own = walked == folder;
        if (!OursOrRoot(info)) {
            Refuse(sentenceStart + " is in the folder " + walked +
                   ", which belongs to another user, so no site is allowed until the file is in folders of yours.");
            return;
        }
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (own || (info.st_mode & S_ISVTX) == 0)) {
            Refuse(sentenceStart + " is in the folder " + walked +
                   ", which other users can change, so no site is allowed until only you can write that folder.");
            return;
        }
        if (own) break;
        std::string::size_type slash = folder.find('/', at);
        const std::string name = folder.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        walked = folder.substr(0, slash);
        at = slash == std::string::npos ? folder.size() : slash + 1;
        int next = ::openat(current.Get(), name.c_str(), kFolderAccess | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        current = UniqueFd(next);
        errno = error;
    }

    // Not blocking: opening a FIFO for reading would wait for a writer, holding the service's
    // network thread and every page with it.
    int fd = ::openat(current.Get(), NameOfPath(path_).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat info;
        const bool present = ::fstatat(current.Get(), NameOfPath(path_).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        if (error == ENOENT) return;
        if (present && S_ISLNK(info.st_mode))
            Refuse(sentenceStart + " is a symbolic link, so no site is allowed until it is a file of yours.");
        else if (present && !S_ISREG(info.st_mode))
            Refuse(sentenceStart + " is not a regular file, so no site is allowed until it is a file of yours.");
        else
            Refuse(sentenceStart + " could not be read: " + std::strerror(error) + ".");
        return;
    }
    handle_ = fd;
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        Refuse(sentenceStart + " could not be read: " + std::strerror(errno) + ".");
    } else if (S_ISDIR(info.st_mode)) {
        Refuse(sentenceStart + " is a folder, so no site is allowed until it is a file of yours.");
    } else if (!S_ISREG(info.st_mode)) {
        Refuse(sentenceStart + " is not a regular file, so no site is allowed until it is a file of yours.");
    } else if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        Refuse(sentenceStart + " can be changed by other users, so no site is allowed until it is yours with mode 0600.");
    } else {
        state_ = State::Open;
        stamp_.device = static_cast<uint64_t>(info.st_dev);
        stamp_.file = static_cast<uint64_t>(info.st_ino);
        stamp_.size = static_cast<uint64_t>(info.st_size);
        stamp_.modified = Nanoseconds(info.st_mtim);
        stamp_.changed = Nanoseconds(info.st_ctim);
        struct timespec now;
        ::clock_gettime(CLOCK_REALTIME, &now);
        stamp_.observed = Nanoseconds(now);
    }
}

SitesFile::~SitesFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool SitesFile::Read(size_t limit, std::string& text) {
    text.clear();
    if (state_ != State::Open) return false;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(static_cast<int>(handle_), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > limit) return false;
    }
}

bool WriteSitesFile(const std::string& path, const std::string& text, std::string& error) {
    if (!MakeFolders(FolderOfPath(path), error)) return false;
    std::string temporary = path + ".new";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "The approved-sites file " + path + " could not be written: " + std::strerror(errno) + ".";
        return false;
    }
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fsync(fd) == 0;
    int savedErrno = errno;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
    if (!ok) errno = savedErrno;
    error = "The approved-sites file " + path + " could not be written: " + std::strerror(errno) + ".";
    ::unlink(temporary.c_str());
    return false;
}

}  // namespace qxbridge
