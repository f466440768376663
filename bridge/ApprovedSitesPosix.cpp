#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "ApprovedSites.h"

namespace qxbridge {
namespace {

std::string FolderOf(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool MakeFolders(const std::string& folder, std::string& error) {
    if (folder.empty() || folder == ".") return true;
    struct stat info;
    if (::stat(folder.c_str(), &info) == 0) return true;
    if (!MakeFolders(FolderOf(folder), error)) return false;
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

SiteList LoadApprovedSites(const std::string& path) {
    SiteList list;
    if (path.empty()) return list;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno != ENOENT) {
            list.trusted = false;
            list.problem = "The approved-sites file " + path + " could not be read: " + std::strerror(errno) + ".";
        }
        return list;
    }
    struct stat info;
    std::string text;
    bool ok = ::fstat(fd, &info) == 0;
    if (ok && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
        ok = n == 0;
    } else {
        list.trusted = false;
        list.problem = "The approved-sites file " + path +
                       " can be changed by other users, so no site is allowed until it is yours with mode 0600.";
    }
    ::close(fd);
    if (!list.trusted) return list;
    if (!ok) {
        list.trusted = false;
        list.problem = "The approved-sites file " + path + " could not be read.";
        return list;
    }
    list.origins = ParseApprovedSites(text);
    return list;
}

bool SaveApprovedSites(const std::string& path, const std::vector<std::string>& origins, std::string& error) {
    if (path.empty()) {
        error = "There is no place for the approved-sites file: neither XDG_CONFIG_HOME nor HOME is set.";
        return false;
    }
    if (!MakeFolders(FolderOf(path), error)) return false;
    std::string temporary = path + ".new";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "The approved-sites file " + path + " could not be written: " + std::strerror(errno) + ".";
        return false;
    }
    const std::string text = ApprovedSitesText(origins);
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
