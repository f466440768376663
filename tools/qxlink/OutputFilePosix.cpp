// The POSIX half of OutputFile: every name is made and renamed relative to the target's folder,
// opened once, and that folder must be one no other user can put files into, unless its sticky
// bit keeps them from moving ours (as in /tmp).
#include "OutputFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "PathNames.h"

namespace qxlink {
namespace {

using dmGantry::FolderOfPath;
using dmGantry::NameOfPath;

bool Running(unsigned long processId) {
    return ::kill(static_cast<pid_t>(processId), 0) == 0 || errno != ESRCH;
}

// A run killed during its download leaves its temporary file empty (the text is written only at
// the end). Only this user's own empty files of a process that has ended are taken away.
void RemoveLeftovers(int folder, const std::string& targetName) {
    int listing = ::dup(folder);
    if (listing < 0) return;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return;
    }
    while (dirent* entry = ::readdir(dir)) {
        unsigned long processId = 0;
        struct stat info;
        if (OutputFile::IsTemporaryName(entry->d_name, targetName, processId) &&
            ::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
            info.st_uid == ::geteuid() && info.st_size == 0 && !Running(processId))
            ::unlinkat(folder, entry->d_name, 0);
    }
    ::closedir(dir);
}

}  // namespace

bool OutputFile::CreateTemporary(std::string& reason) {
    const std::string folderName = FolderOfPath(target_), name = NameOfPath(target_);
    int folder = ::open(folderName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        reason = std::strerror(errno);
        return false;
    }
    folder_ = folder;
    struct stat info;
    if (::fstat(folder, &info) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    // Whoever can write the folder can rename our file away and put theirs in its place before
    // the rename at the end, or lay a link where the file will be made; only the sticky bit stops
    // them, and not the folder's owner. Group writing counts only for a group other than the
    // user's own, so that folders made under a umask of 002 keep working.
    const bool othersWrite = (info.st_mode & S_IWOTH) != 0 || ((info.st_mode & S_IWGRP) != 0 && info.st_gid != ::getegid());
    if (info.st_uid != ::geteuid() && info.st_uid != 0) {
        reason = "its folder \"" + folderName + "\" belongs to another user, who could put a file of their own in its place";
        return false;
    }
    if (othersWrite && (info.st_mode & S_ISVTX) == 0) {
        reason = "its folder \"" + folderName +
                 "\" can be written by other users, who could put a file of their own in its place";
        return false;
    }
    // The finished file keeps the permissions of the one it replaces (a private file stays
    // private); a new one gets what any new file would. Read before any thread could create a
    // file, as umask can only be read by setting it.
    struct stat existing;
    if (::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode)) {
        targetMode_ = existing.st_mode & 07777;
    } else {
        mode_t mask = ::umask(077);
        ::umask(mask);
        targetMode_ = 0666 & ~mask;
    }
    RemoveLeftovers(folder, name);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temporary = TemporaryName(name, static_cast<unsigned long>(::getpid()));
        int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            handle_ = fd;
            temporary_ = temporary;
            return true;
        }
        if (errno != EEXIST) {
            reason = std::strerror(errno);
            return false;
        }
    }
    reason = std::strerror(EEXIST);
    return false;
}

bool OutputFile::WriteAndReplace(const std::string& content, std::string& reason) {
    const int fd = static_cast<int>(handle_);
    for (size_t written = 0; written < content.size();) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reason = std::strerror(errno);
            return false;
        }
        written += static_cast<size_t>(n);
    }
    if (::fchmod(fd, static_cast<mode_t>(targetMode_)) != 0 || ::fsync(fd) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    handle_ = -1;
    if (::close(fd) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    const int folder = static_cast<int>(folder_);
    if (::renameat(folder, temporary_.c_str(), folder, NameOfPath(target_).c_str()) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    temporary_.clear();
    return true;
}

void OutputFile::Discard() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    if (!temporary_.empty()) ::unlinkat(static_cast<int>(folder_), temporary_.c_str(), 0);
    if (folder_ >= 0) ::close(static_cast<int>(folder_));
    handle_ = folder_ = -1;
    temporary_.clear();
}

}  // namespace qxlink
