/*
 * Accepts a terminal of whatever type; a closed descriptor gives false.
 */
#include "ProgressTerminal.h"

#include <unistd.h>

namespace qxlink {

bool CanRedrawProgressLine(int fd) { return ::isatty(fd) == 1; }

}  // namespace qxlink
