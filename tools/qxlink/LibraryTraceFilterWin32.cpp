#include <fcntl.h>
#include <io.h>

#include <climits>

#include "LibraryTraceFilter.h"

namespace qxlink {
namespace {

const int kStandardError = 2;
// A pipe this size holds a burst of trace lines without making the library's threads wait.
const unsigned kPipeBytes = 64 * 1024;

}  // namespace

bool LibraryTraceFilter::Redirect() {
    int fds[2];
    // Binary: writers' line feeds reach the reader as they are, and the original descriptor,
    // in whatever mode it was, turns them into what the console or file would have had.
    if (::_pipe(fds, kPipeBytes, _O_BINARY | _O_NOINHERIT) != 0) return false;
    original_ = ::_dup(kStandardError);
    // The C runtime also makes the pipe the process's standard error handle, so code that writes
    // to that handle rather than to descriptor 2 is filtered too.
    if (original_ < 0 || ::_dup2(fds[1], kStandardError) != 0) {
        if (original_ >= 0) ::_close(original_);
        original_ = -1;
        ::_close(fds[0]);
        ::_close(fds[1]);
        return false;
    }
    ::_close(fds[1]);
    reader_ = fds[0];
    return true;
}

void LibraryTraceFilter::Restore() { ::_dup2(original_, kStandardError); }

void LibraryTraceFilter::CloseDescriptors() {
    ::_close(reader_);
    ::_close(original_);
}

long LibraryTraceFilter::ReadSome(int fd, char* buffer, std::size_t size) {
    // A broken pipe (every write end closed) reads as its end, 0.
    return ::_read(fd, buffer, static_cast<unsigned>(size < UINT_MAX ? size : UINT_MAX));
}

void LibraryTraceFilter::WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        int n = ::_write(fd, data, static_cast<unsigned>(size < 65536 ? size : 65536));
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace qxlink
