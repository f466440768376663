/*
 * Keeps the web origins that may use the receiver in a text file, one per line, under the user's
 * configuration folder. Loading checks owner and mode on the opened file and keeps only lines that
 * pass the origin check, so a lookup is a plain string comparison. If the file cannot be read or
 * others could change it, the list is marked untrusted and matches nothing, while a missing file
 * is simply an empty list. Saving writes a complete new file beside the old one and renames it
 * into place.
 */
#include "ApprovedSites.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qxbridge {
namespace {

// Plain ASCII ranges, independent of the locale. Slashes, "@", brackets and capitals fail, so no
// path, user name or IPv6 literal passes as a host.
bool IsHostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// "HOST" or "HOST:PORT" with a lower-case DNS name or dotted address and a port of 1 to 65535
// written without leading zeros.
bool IsHostAndPort(const std::string& text) {
    // Splits at the first colon. A second one ends up in the port and fails the digit test.
    std::string::size_type colon = text.find(':');
    std::string host = text.substr(0, colon);
    if (host.empty() || host.front() == '.' || host.back() == '.' || host.front() == '-') return false;
    if (!std::all_of(host.begin(), host.end(), IsHostCharacter)) return false;
    if (colon == std::string::npos) return true;
    std::string port = text.substr(colon + 1);
    // Five digits at most keep stoul within range; 99999 gets this far and is refused by the final
    // comparison.
    if (port.empty() || port.size() > 5 || port[0] == '0') return false;
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return std::stoul(port) <= 65535;
}

// Dropping the carriage return lets a file with Windows line ends load too.
std::string Trimmed(const std::string& line) {
    std::string::size_type first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    std::string::size_type last = line.find_last_not_of(" \t\r");
    return line.substr(first, last - first + 1);
}

// A file directly under the root gives an empty string and a bare name gives "."; MakeFolders
// takes both as existing, which ends its recursion.
std::string FolderOf(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool MakeFolders(const std::string& folder, std::string& error) {
    if (folder.empty() || folder == ".") return true;
    struct stat info;
    if (::stat(folder.c_str(), &info) == 0) return true;
    if (!MakeFolders(FolderOf(folder), error)) return false;
    // Parents are made first. EEXIST counts as success because another process may have created
    // the folder since the stat.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "The folder " + folder + " could not be created: " + std::strerror(errno) + ".";
        return false;
    }
    return true;
}

}  // namespace

// A relative XDG_CONFIG_HOME is ignored in favour of HOME. An empty result means there is no place
// for the file: loading then gives an empty list, saving an error.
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

bool IsApprovableOrigin(const std::string& origin) {
    const std::string https = "https://";
    if (origin.compare(0, https.size(), https) == 0) return IsHostAndPort(origin.substr(https.size()));
    for (const char* developer : {"http://localhost", "http://127.0.0.1"}) {
        std::string prefix = developer;
        if (origin == prefix) return true;
        if (origin.compare(0, prefix.size() + 1, prefix + ":") == 0)
            return IsHostAndPort("localhost" + origin.substr(prefix.size()));
    }
    return false;
}

// The whole string must match, so an origin with a port is a different site from the same host
// without one.
bool SiteList::Contains(const std::string& origin) const {
    return trusted && std::find(origins.begin(), origins.end(), origin) != origins.end();
}

SiteList LoadApprovedSites(const std::string& path) {
    SiteList list;
    if (path.empty()) return list;
    // O_NOFOLLOW makes a symbolic link in place of the file fail to open, which leaves the list
    // untrusted.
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
    // Asking the descriptor rather than the path ensures that the file checked is the file read.
    bool ok = ::fstat(fd, &info) == 0;
    if (ok && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
        // read ends with 0 at the end of the file and -1 on an error; after an error the partial
        // text is discarded.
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
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        line = Trimmed(line);
        // Lines that fail the check are skipped without a message, so editing the file by hand
        // cannot admit an origin of another form.
        if (line.empty() || line[0] == '#' || !IsApprovableOrigin(line)) continue;
        if (std::find(list.origins.begin(), list.origins.end(), line) == list.origins.end())
            list.origins.push_back(line);
    }
    return list;
}

bool SaveApprovedSites(const std::string& path, const std::vector<std::string>& origins, std::string& error) {
    if (path.empty()) {
        error = "There is no place for the approved-sites file: neither XDG_CONFIG_HOME nor HOME is set.";
        return false;
    }
    if (!MakeFolders(FolderOf(path), error)) return false;
    // In the same folder, hence on the same file system, so that rename can replace the old list
    // in one step and readers see either the old or the new one.
    std::string temporary = path + ".new";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "The approved-sites file " + path + " could not be written: " + std::strerror(errno) + ".";
        return false;
    }
    std::string text = "# Sites allowed to use your GPS receiver through qxlinkd; change with 'qxlink sites'.\n";
    for (const std::string& origin : origins) text += origin + "\n";
    // The mode given to open applies only to a newly created file, so fchmod also corrects a
    // leftover one. A short write counts as failure, and fsync puts the data on disk before the
    // rename makes it current.
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fsync(fd) == 0;
    // close may overwrite errno, so the reason of a failed step above is kept for the message.
    int savedErrno = errno;
    // close stands first so that it runs even after a failure.
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
    if (!ok) errno = savedErrno;
    error = "The approved-sites file " + path + " could not be written: " + std::strerror(errno) + ".";
    ::unlink(temporary.c_str());
    return false;
}

}  // namespace qxbridge
