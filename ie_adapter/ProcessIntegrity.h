// Whether this process runs at low integrity, as Internet Explorer's Protected Mode runs the
// tabs of Internet-zone pages: such a process may not open a receiver's HID interface for
// writing, so looking for one would only end in "No device found". Any thread.
#ifndef QX_IE_ADAPTER_PROCESS_INTEGRITY_H
#define QX_IE_ADAPTER_PROCESS_INTEGRITY_H

namespace qxie {

// False also when the process's integrity cannot be read (older systems have none).
bool RunsAtLowIntegrity();

}  // namespace qxie

#endif
