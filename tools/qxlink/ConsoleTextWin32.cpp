#include "ConsoleText.h"

#include <io.h>
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <streambuf>
#include <string>

namespace qxlink {
namespace {

// Length of the UTF-8 sequence a lead byte starts; 1 for anything else, so that a stray byte
// is passed on (and shown as the replacement character) instead of holding up the rest.
std::size_t SequenceLength(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC2) return 2;
    return 1;
}

class ConsoleBuffer : public std::streambuf {
public:
    explicit ConsoleBuffer(HANDLE console) : console_(console) {}
    ~ConsoleBuffer() override { Flush(true); }

protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) pending_ += static_cast<char>(c);
        if (pending_.size() >= 4096) Flush(false);
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        pending_.append(data, static_cast<std::size_t>(size));
        if (pending_.size() >= 4096) Flush(false);
        return size;
    }
    int sync() override {
        Flush(false);
        return 0;
    }

private:
    // Writes every complete sequence; an incomplete one at the end waits for its rest unless
    // `everything`.
    void Flush(bool everything) {
        std::size_t end = pending_.size();
        if (!everything) {
            std::size_t lead = end;
            while (lead > 0 && end - lead < 4 && (static_cast<unsigned char>(pending_[lead - 1]) & 0xC0) == 0x80) --lead;
            if (lead > 0 && SequenceLength(static_cast<unsigned char>(pending_[lead - 1])) > end - lead + 1) end = lead - 1;
        }
        if (end == 0) return;
        const int length = ::MultiByteToWideChar(CP_UTF8, 0, pending_.data(), static_cast<int>(end), nullptr, 0);
        if (length > 0) {
            std::wstring wide(static_cast<std::size_t>(length), L'\0');
            ::MultiByteToWideChar(CP_UTF8, 0, pending_.data(), static_cast<int>(end), &wide[0], length);
            const wchar_t* next = wide.data();
            DWORD left = static_cast<DWORD>(wide.size());
            while (left > 0) {
                DWORD written = 0;
                if (!::WriteConsoleW(console_, next, left, &written, nullptr) || written == 0) break;
                next += written;
                left -= written;
            }
        }
        pending_.erase(0, end);
    }

    HANDLE console_;
    std::string pending_;
};

// The console behind a C runtime descriptor, or null when it is a file, a pipe or nothing.
HANDLE ConsoleOf(int fd) {
    HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) ? handle : nullptr;
}

}  // namespace

struct Utf8Console::Streams {
    struct Redirected {
        std::ostream* stream = nullptr;
        std::streambuf* previous = nullptr;
        std::unique_ptr<ConsoleBuffer> buffer;
    };
    Redirected out, err;
};

namespace {

void Redirect(Utf8Console::Streams::Redirected& r, std::ostream& stream, int fd) {
    HANDLE console = ConsoleOf(fd);
    if (!console) return;
    stream.flush();
    r.stream = &stream;
    r.buffer.reset(new ConsoleBuffer(console));
    r.previous = stream.rdbuf(r.buffer.get());
}

void Restore(Utf8Console::Streams::Redirected& r) {
    if (!r.stream) return;
    r.stream->flush();
    r.stream->rdbuf(r.previous);
    r.buffer.reset();
}

}  // namespace

Utf8Console::Utf8Console() : streams_(new Streams) {
    // The C runtime leaves standard output unbuffered on every character device, so output to
    // NUL (`> NUL`, or /dev/null under wine) went out a byte per write: a 500-cache dry run
    // took 21 s there against 0.44 s into a file. Buffered like a file, then; qxlink flushes
    // where a line must be seen at once.
    if (!ConsoleOf(1) && ::_isatty(1)) std::setvbuf(stdout, nullptr, _IOFBF, 64 * 1024);
    Redirect(streams_->out, std::cout, 1);
    Redirect(streams_->err, std::cerr, 2);
}

Utf8Console::~Utf8Console() {
    Restore(streams_->err);
    Restore(streams_->out);
}

}  // namespace qxlink
