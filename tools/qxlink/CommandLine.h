// qxlink's arguments as UTF-8, which is what every command takes file names and texts in.
// On Linux they arrive so. On Windows main's narrow arguments are in the ANSI code page, which
// turns a file name such as "Москва.gpx" into "??????.gpx" and gives "Müller" in bytes that
// are not UTF-8; there they are taken from the process's wide command line instead.
#ifndef QX_TOOLS_QXLINK_COMMAND_LINE_H
#define QX_TOOLS_QXLINK_COMMAND_LINE_H

#include <string>
#include <vector>

namespace qxlink {

// Main thread, at the start of main; argc and argv are main's own.
class Utf8Arguments {
public:
    Utf8Arguments(int argc, char** argv);
    Utf8Arguments(const Utf8Arguments&) = delete;
    Utf8Arguments& operator=(const Utf8Arguments&) = delete;

    int Count() const { return static_cast<int>(pointers_.size()) - 1; }
    // Null-terminated, like main's argv; valid while this object lives.
    char** Values() { return pointers_.data(); }

private:
    std::vector<std::string> arguments_;
    std::vector<char*> pointers_;
};

}  // namespace qxlink

#endif
