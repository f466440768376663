// Gives memory that the service has freed back to the system once no page is connected, so that
// a crowd of pages that has gone leaves the service as small as before it came (the C library
// otherwise keeps freed memory for reuse, per thread that used it). FreedMemoryPosix.cpp holds
// the glibc form, FreedMemoryWin32.cpp the C runtime's. Called on
// the network thread; takes a few milliseconds.
#ifndef QX_BRIDGE_FREED_MEMORY_H
#define QX_BRIDGE_FREED_MEMORY_H

namespace qxbridge {

void ReturnFreedMemory();

}  // namespace qxbridge

#endif
