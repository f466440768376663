#include "LibraryTraceFilter.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>

namespace qxlink {
namespace {

// The live filter's original standard error, or -1.
std::atomic<int> unfiltered(-1);
const int kStandardError = 2;

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Written through the pipe by the destructor: the reader stops at it rather than waiting for
// the pipe's end, which never comes while some other holder of the write end lives on (under
// wine a helper process it starts may hold it). Control characters keep it out of any text.
const std::string kEndMark = "\x1EqxlinkTraceFilterEnd\x1E";

// How many characters at the end of `text` could be the start of the end mark, split across
// two reads: they are held back until the next read tells.
std::size_t EndMarkStartAtEnd(const std::string& text) {
    for (std::size_t keep = std::min(text.size(), kEndMark.size() - 1); keep > 0; --keep) {
        if (text.compare(text.size() - keep, keep, kEndMark, 0, keep) == 0) return keep;
    }
    return 0;
}

// Whether the start of a line, still without its end, may turn out to be a diagnostic.
bool MayBecomeDiagnostic(const std::string& start) {
    if (StartsWith(start, "Strata")) return true;
    const std::string prefix = "Strata";
    return start.size() < prefix.size() && prefix.compare(0, start.size(), start) == 0;
}

}  // namespace

bool LibraryTraceFilter::IsLibraryDiagnostic(const std::string& line, int& following) {
    if (following > 0) {
        --following;
        return true;
    }
    // The protocol layer's lines all name the parser ("StrataParser::...", "Strata::...").
    if (!StartsWith(line, "StrataParser::") && !StartsWith(line, "Strata::")) return false;
    // A corrupted frame is reported on three lines: this one, "Error: ..." and the hex dump.
    if (line.find("received a corrupted message") != std::string::npos) following = 2;
    return true;
}

LibraryTraceFilter::LibraryTraceFilter() {
    std::fflush(stderr);
    std::cerr.flush();
    if (!Redirect()) return;
    unfiltered.store(original_);
    thread_ = std::thread([this] { Run(); });
}

void LibraryTraceFilter::WriteUnfiltered(const char* text, std::size_t size) {
    int fd = unfiltered.load();
    WriteAll(fd >= 0 ? fd : kStandardError, text, size);
}

LibraryTraceFilter::~LibraryTraceFilter() {
    if (!thread_.joinable()) return;
    std::cerr.flush();
    std::fflush(stderr);
    unfiltered.store(-1);
    // Everything written before the mark passes; the thread stops at it.
    WriteAll(kStandardError, kEndMark.data(), kEndMark.size());
    Restore();
    thread_.join();
    CloseDescriptors();
}

void LibraryTraceFilter::Run() {
    std::string pending;
    int following = 0;
    char buffer[4096];
    for (;;) {
        long n = ReadSome(reader_, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        const std::size_t mark = pending.find(kEndMark);
        const bool ending = mark != std::string::npos;
        if (ending) pending.erase(mark);
        std::size_t start = 0, end;
        std::string out;
        while ((end = pending.find('\n', start)) != std::string::npos) {
            std::string line = pending.substr(start, end - start);
            // A diagnostic written while a progress line (which has no line end) was showing
            // follows it on the same line: the progress stays, the diagnostic goes.
            std::size_t joined = following > 0 ? std::string::npos : line.find("Strata");
            if (joined != std::string::npos && joined > 0) {
                std::string tail = line.substr(joined);
                int probe = 0;
                if (IsLibraryDiagnostic(tail, probe)) {
                    out += line.substr(0, joined);
                    following = probe;
                    start = end + 1;
                    continue;
                }
            }
            if (!IsLibraryDiagnostic(line, following)) out += line + "\n";
            start = end + 1;
        }
        pending.erase(0, start);
        // A line still without its line feed that is not the library's (a progress line
        // redrawn with "\r") is passed on as it stands.
        if (!pending.empty() && following == 0 && !MayBecomeDiagnostic(pending)) {
            const std::size_t held = ending ? 0 : EndMarkStartAtEnd(pending);
            out.append(pending, 0, pending.size() - held);
            pending.erase(0, pending.size() - held);
        }
        WriteAll(original_, out.data(), out.size());
        if (ending) break;
    }
    if (!pending.empty()) {
        int ignored = 0;
        if (!IsLibraryDiagnostic(pending, ignored)) WriteAll(original_, pending.data(), pending.size());
    }
}

}  // namespace qxlink
