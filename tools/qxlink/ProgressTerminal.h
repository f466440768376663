// Whether an output descriptor is a terminal that can show qxlink's progress line, which is
// redrawn in place with a carriage return and the ANSI "erase to end of line" sequence.
// Anything else (a file, a pipe, the null device) gets plain lines instead.
#ifndef QX_TOOLS_QXLINK_PROGRESS_TERMINAL_H
#define QX_TOOLS_QXLINK_PROGRESS_TERMINAL_H

namespace qxlink {

// `fd` is a C runtime descriptor (1 or 2). On Windows a console qualifies once it accepts ANSI
// sequences, which this call switches on; a console too old for them does not. Main thread,
// before the trace filter puts a pipe in place of standard error.
bool CanRedrawProgressLine(int fd);

}  // namespace qxlink

#endif
