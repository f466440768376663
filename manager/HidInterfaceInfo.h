// One HID device interface as discovery sees it.
#ifndef QX_MANAGER_HID_INTERFACE_INFO_H
#define QX_MANAGER_HID_INTERFACE_INFO_H

#include <unicode/unistr.h>

namespace dmGantry {

struct HidInterfaceInfo {
    // The device instance id of the interface's device node, carrying VID_xxxx&PID_xxxx; the
    // key of the manager's registry.
    icu::UnicodeString instanceId;
    // What the receiver object opens.
    icu::UnicodeString devicePath;
};

}  // namespace dmGantry

#endif
