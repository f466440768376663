/*
 * Takes the arguments from the wide command line, converts each to UTF-8 and points a
 * null-terminated array at the results.
 */
#include "CommandLine.h"

#include <windows.h>
#include <shellapi.h>

namespace qxlink {
namespace {

std::string Utf8FromWide(const wchar_t* text) {
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // The length includes the terminator: "Müller" gives 8, cut to 7 below. 0 means failure, 1 an
    // empty text.
    if (length <= 1) return std::string();
    std::string out(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], length, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(length) - 1);
    return out;
}

}  // namespace

Utf8Arguments::Utf8Arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide) {
        for (int i = 0; i < count; ++i) arguments_.push_back(Utf8FromWide(wide[i]));
        ::LocalFree(wide);
    } else {
        arguments_.assign(argv, argv + argc);  // no wide form to be had: what main was given
    }
    // Only once the vector is complete, since its growth can move the strings.
    for (std::string& argument : arguments_) pointers_.push_back(&argument[0]);
    pointers_.push_back(nullptr);
}

}  // namespace qxlink
