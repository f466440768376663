/*
 * Reads a file or standard input through a POSIX descriptor, storing it in fd_ only after the
 * constructor's checks pass.
 */
#include "SourceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qxlink {

SourceFile::SourceFile(const std::string& path) {
    const bool standardInput = path == "-";
    int fd = standardInput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error_ = std::strerror(errno);
        return;
    }
    struct stat info;
    // Keeps the error number, since the close below may overwrite errno.
    int failure = ::fstat(fd, &info) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : 0;
    if (failure != 0) {
        if (!standardInput) ::close(fd);
        error_ = std::strerror(failure);
        return;
    }
    fd_ = fd;
    owned_ = !standardInput;
    // A pipe's st_size does not tell whether data will come.
    emptyFile_ = S_ISREG(info.st_mode) && info.st_size == 0;
}

SourceFile::~SourceFile() {
    // False for standard input and after a failed open.
    if (owned_) ::close(fd_);
}

long SourceFile::Read(char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd_, buffer, size);
        // A signal arrived before any byte; retry.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error_ = std::strerror(errno);
        return static_cast<long>(n);
    }
}

}  // namespace qxlink
