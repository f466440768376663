#include "FreedMemory.h"

#include <malloc.h>

namespace qxbridge {

void ReturnFreedMemory() {
    // The C runtime's heap keeps freed blocks committed; _heapmin decommits what it can.
    ::_heapmin();
}

}  // namespace qxbridge
