#include "ProcessIntegrity.h"

namespace qxie {

// Linux has no integrity levels: nothing keeps a process from a receiver it may open.
bool RunsAtLowIntegrity() { return false; }

}  // namespace qxie
