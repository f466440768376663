/*
 * Leaves the streams alone; Streams is defined for unique_ptr's destructor.
 */
#include "ConsoleText.h"

namespace qxlink {

struct Utf8Console::Streams {};

Utf8Console::Utf8Console() {}

Utf8Console::~Utf8Console() {}

}  // namespace qxlink
