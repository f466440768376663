#include "SourceFile.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

namespace qxlink {
namespace {

const int kStandardInput = 0;

}  // namespace

SourceFile::SourceFile(const std::string& path) {
    const bool standardInput = path == "-";
    // The path is UTF-8; the narrow calls would take it in the ANSI code page, which cannot name
    // most files with letters beyond it (and misreads every one that has them).
    const std::wstring widePath = standardInput ? std::wstring() : std::filesystem::u8path(path).wstring();
    int fd = standardInput ? kStandardInput : ::_wopen(widePath.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) {
        int failure = errno;
        // The C runtime refuses to open a directory with "Permission denied"; say what it is.
        struct _stat64 info;
        if (failure == EACCES && ::_wstat64(widePath.c_str(), &info) == 0 && (info.st_mode & _S_IFMT) == _S_IFDIR)
            failure = EISDIR;
        error_ = std::strerror(failure);
        return;
    }
    struct _stat64 info;
    if (::_fstat64(fd, &info) != 0) {
        error_ = std::strerror(errno);
        if (!standardInput) ::_close(fd);
        return;
    }
    if (standardInput) previousMode_ = ::_setmode(fd, _O_BINARY);
    fd_ = fd;
    owned_ = !standardInput;
    emptyFile_ = (info.st_mode & _S_IFMT) == _S_IFREG && info.st_size == 0;
}

SourceFile::~SourceFile() {
    if (owned_) ::_close(fd_);
    if (previousMode_ != -1) ::_setmode(fd_, previousMode_);
}

long SourceFile::Read(char* buffer, std::size_t size) {
    int n = ::_read(fd_, buffer, static_cast<unsigned>(size < INT_MAX ? size : INT_MAX));
    if (n < 0) error_ = std::strerror(errno);
    return n;
}

}  // namespace qxlink
