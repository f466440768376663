// qxlink writes UTF-8. A Linux terminal takes it as it is. A Windows console does not: what a
// program writes there is decoded in a code page of the console's or of the C runtime's
// (1252, 850, 437, ...), so "Mühle" showed as "MÃ¼hle" and "Москва.gpx" as mojibake.
#ifndef QX_TOOLS_QXLINK_CONSOLE_TEXT_H
#define QX_TOOLS_QXLINK_CONSOLE_TEXT_H

#include <memory>

namespace qxlink {

// For as long as it lives, std::cout and std::cerr, where each is a Windows console, hand the
// console their text as UTF-16 (WriteConsoleW), a character never split between two writes;
// a file or pipe still gets the UTF-8 bytes; a character device other than a console (NUL)
// gets standard output buffered as a file would. Nothing changes on Linux. Main thread, in main
// before anything is written and before the trace filter takes descriptor 2 (so qxlink's own
// messages go to the console directly; the filter only ever had to drop the library's lines).
class Utf8Console {
public:
    Utf8Console();
    ~Utf8Console();
    Utf8Console(const Utf8Console&) = delete;
    Utf8Console& operator=(const Utf8Console&) = delete;

    struct Streams;

private:
    std::unique_ptr<Streams> streams_;
};

}  // namespace qxlink

#endif
