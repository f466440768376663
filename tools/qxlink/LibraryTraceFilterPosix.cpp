/*
 * Does the trace filter's descriptor work on POSIX: Redirect puts a pipe in place of descriptor 2,
 * Restore undoes that, and the read and write loops retry calls that a signal interrupts.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "LibraryTraceFilter.h"

namespace qxlink {

bool LibraryTraceFilter::Redirect() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    // At least 3, so the copy never lands on a standard descriptor that happens to be closed.
    original_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (original_ < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
        if (original_ >= 0) ::close(original_);
        original_ = -1;
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    ::close(fds[1]);
    reader_ = fds[0];
    return true;
}

void LibraryTraceFilter::Restore() { ::dup2(original_, STDERR_FILENO); }

void LibraryTraceFilter::CloseDescriptors() {
    ::close(reader_);
    ::close(original_);
}

long LibraryTraceFilter::ReadSome(int fd, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

void LibraryTraceFilter::WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A write may take only part: of 10 bytes with 4 taken, the next pass sends the remaining
        // 6.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace qxlink
