// The places on this machine the demo needs: the running program's own directory, to find files
// installed beside it, and the directory for temporary files. The shared part is in
// ProgramPlaces.cpp; what the system is asked is in ProgramPlacesPosix.cpp and
// ProgramPlacesWin32.cpp. Any thread.
#ifndef QXLINK_PROGRAM_PLACES_H
#define QXLINK_PROGRAM_PLACES_H

#include <string>

namespace qxlink {

// The directory of the running program's executable; empty when the system cannot tell.
std::string ProgramDirectory();

// The directory the user's environment names for temporary files (TMPDIR, or TEMP on
// Windows), "/tmp" when it names none.
std::string TemporaryDirectory();

// Platform halves.
// The running program's executable as a full path; empty when the system cannot tell.
std::string ProgramPath();
// The environment variable that names the directory for temporary files.
const char* TemporaryDirectoryVariable();

}  // namespace qxlink

#endif
