// Keeps the device library's diagnostics off qxlink's terminal. The protocol layer writes a
// trace line for every message it handles (and hex dumps of corrupted frames) to the process's
// standard error, as designed; a 500-cache send makes thousands of them, which bury qxlink's
// own sentences and break its progress line. While a filter lives, file descriptor 2 is a pipe
// read by a thread of the filter, which drops those diagnostics and passes every other line
// (qxlink's messages, a sanitizer's or the C++ runtime's report) on to the original standard
// error. `qxlink --trace` does without the filter.
#ifndef QX_TOOLS_QXLINK_LIBRARY_TRACE_FILTER_H
#define QX_TOOLS_QXLINK_LIBRARY_TRACE_FILTER_H

#include <cstddef>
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

    // Writes straight to the standard error qxlink was started with, past a filter's pipe, for
    // last words before the process ends at once (the filter's thread would not pass them on).
    // Any thread.
    static void WriteUnfiltered(const char* text, std::size_t size);

    // Whether a line (without its line feed) is one of the library's diagnostics; `following`
    // counts the lines a corrupted-frame report still has after its first. Pure.
    static bool IsLibraryDiagnostic(const std::string& line, int& following);

private:
    void Run();

    // Per platform (LibraryTraceFilterPosix.cpp, LibraryTraceFilterWin32.cpp), all on C runtime
    // descriptors. Puts the write end of a new pipe in place of descriptor 2 and fills in the
    // two members below; false, with nothing changed, when that cannot be done.
    bool Redirect();
    // Puts the original standard error back, closing this process's write end of the pipe.
    void Restore();
    // After the thread has ended.
    void CloseDescriptors();
    // Up to `size` bytes; 0 at the end of the pipe, negative on failure.
    static long ReadSome(int fd, char* buffer, std::size_t size);
    static void WriteAll(int fd, const char* data, std::size_t size);

    int original_ = -1;  // the standard error qxlink was started with
    int reader_ = -1;
    std::thread thread_;
};

}  // namespace qxlink

#endif
