#include "FreedMemory.h"

#include <malloc.h>

namespace qxbridge {

void ReturnFreedMemory() {
    // Trims every arena, not only the main one, and hands back the free pages inside them.
    ::malloc_trim(0);
}

}  // namespace qxbridge
