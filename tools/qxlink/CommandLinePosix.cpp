/*
 * Copies main's arguments unchanged and points a null-terminated array at the copies.
 */
#include "CommandLine.h"

namespace qxlink {

Utf8Arguments::Utf8Arguments(int argc, char** argv) : arguments_(argv, argv + argc) {
    for (std::string& argument : arguments_) pointers_.push_back(&argument[0]);
    pointers_.push_back(nullptr);
}

}  // namespace qxlink
