// Report byte lengths from a HID report descriptor, counted the way Windows' HID capabilities
// count them: the longest report of each kind in bytes plus one report-id byte, which is there
// even when the device does not number its reports. A kind without any report has length 0.
#ifndef QX_TRANSPORT_PLATFORM_HIDRAW_REPORT_DESCRIPTOR_H
#define QX_TRANSPORT_PLATFORM_HIDRAW_REPORT_DESCRIPTOR_H

#include <cstddef>
#include <cstdint>

namespace dmGantry {
namespace platform {
namespace hidraw {

struct ReportLengths {
    uint16_t input = 0;
    uint16_t output = 0;
    uint16_t feature = 0;
    // The descriptor declares report ids: hidraw then passes the id byte through on read.
    bool numbered = false;
};

// False when the descriptor cannot be parsed (truncated item, unbalanced collections or
// push/pop, report id 0, reports both with and without an id, or a report too long to count).
bool ComputeReportLengths(const uint8_t* descriptor, size_t size, ReportLengths& lengths);

}  // namespace hidraw
}  // namespace platform
}  // namespace dmGantry

#endif
