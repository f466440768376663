// The control handle of a HID interface on Windows: the HID class library's queries (input
// buffer count, the three strings, the report lengths from the preparsed data), no reports.
// Owner thread only.
#ifndef QX_TRANSPORT_PLATFORM_WINDOWS_WIN_HID_CONTROL_H
#define QX_TRANSPORT_PLATFORM_WINDOWS_WIN_HID_CONTROL_H

#include "HidPlatform.h"
#include "WinHandle.h"

namespace dmGantry {
namespace platform {
namespace windows {

class WinHidControl : public HidControl {
public:
    explicit WinHidControl(UniqueHandle handle) : handle_(std::move(handle)) {}

    bool SetNumInputBuffers(uint32_t count) override;
    bool GetManufacturerString(std::string& out) override;
    bool GetProductString(std::string& out) override;
    bool GetSerialNumberString(std::string& out) override;
    CapsStatus GetReportLengths(uint16_t& inputLength, uint16_t& outputLength) override;

    // The vendor and product ids of the interface's device (HidD_GetAttributes); false when
    // the driver does not answer.
    bool GetIds(uint16_t& vendorId, uint16_t& productId);

private:
    UniqueHandle handle_;
};

}  // namespace windows
}  // namespace platform
}  // namespace dmGantry

#endif
