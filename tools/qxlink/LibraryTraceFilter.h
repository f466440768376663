// Keeps the device library's diagnostics off qxlink's terminal. The protocol layer writes a
// trace line for every message it handles (and hex dumps of corrupted frames) to the process's
// standard error, as designed; a 500-cache send makes thousands of them, which bury qxlink's
// own sentences and break its progress line. While a filter lives, file descriptor 2 is a pipe
// read by a thread of the filter, which drops those diagnostics and passes every other line
// (qxlink's messages, a sanitizer's or the C++ runtime's report) on to the original standard
// error. `qxlink --trace` does without the filter.
#ifndef QX_TOOLS_QXLINK_LIBRARY_TRACE_FILTER_H
#define QX_TOOLS_QXLINK_LIBRARY_TRACE_FILTER_H

#include <string>
#include <thread>

namespace qxlink {

class LibraryTraceFilter {
public:
    // Any thread, before the library starts; leaves standard error as it was if the pipe
    // cannot be made.
    LibraryTraceFilter();
    // Flushes, restores descriptor 2 and waits until everything written before has passed.
    ~LibraryTraceFilter();
    LibraryTraceFilter(const LibraryTraceFilter&) = delete;
    LibraryTraceFilter& operator=(const LibraryTraceFilter&) = delete;

    // Whether a line (without its line feed) is one of the library's diagnostics; `following`
    // counts the lines a corrupted-frame report still has after its first. Pure.
    static bool IsLibraryDiagnostic(const std::string& line, int& following);

    // The standard error qxlink was started with, for what must reach it while the process
    // ends at once; -1 when descriptor 2 is not filtered. Valid until destruction.
    int OriginalStandardError() const { return original_; }

private:
    void Run();
    int original_ = -1;  // the standard error qxlink was started with
    int reader_ = -1;
    std::thread thread_;
};

}  // namespace qxlink

#endif
