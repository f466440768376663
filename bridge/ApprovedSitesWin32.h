// The Windows form of the approved-sites file's mode check, on its own so that it can be tried
// on any access list: Windows keeps one per file and folder, where POSIX has an owner and a mode.
// Callable from any thread.
#ifndef QX_BRIDGE_APPROVED_SITES_WIN32_H
#define QX_BRIDGE_APPROVED_SITES_WIN32_H

#include <string>

namespace qxbridge {

// Who, other than this process's user, the system and the administrators, owns the object that
// `securityDescriptor` (a SECURITY_DESCRIPTOR with owner and DACL) describes, or may change it:
// "NAME owns it", "NAME may change it", "everyone may change it" (no DACL); empty when no one.
std::string WhoElseMayChange(const void* securityDescriptor);

}  // namespace qxbridge

#endif
