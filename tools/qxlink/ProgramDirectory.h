// The directory of the running program's executable, to find files installed beside it.
#ifndef QXLINK_PROGRAM_DIRECTORY_H
#define QXLINK_PROGRAM_DIRECTORY_H

#include <string>

namespace qxlink {

// Empty when the system cannot tell.
std::string ProgramDirectory();

}  // namespace qxlink

#endif
