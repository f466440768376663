// Our declarations of the few hid.dll functions the backend calls, with the records they fill.
// The toolchain's own HID headers declare these functions without C linkage, so a C++ program
// that includes them links against names hid.dll does not export.
#ifndef QX_TRANSPORT_PLATFORM_WINDOWS_HID_CLASS_LIBRARY_H
#define QX_TRANSPORT_PLATFORM_WINDOWS_HID_CLASS_LIBRARY_H

#include <windows.h>

namespace dmGantry {
namespace platform {
namespace windows {

// The driver's parsed report descriptor: opaque, owned by hid.dll until freed.
struct HidPreparsedData;

// What HidD_GetAttributes fills; Size is set by the caller to the record's size.
struct HidAttributes {
    ULONG Size;
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber;
};

// What HidP_GetCaps fills. The report lengths include the report id byte.
struct HidCaps {
    USHORT Usage;
    USHORT UsagePage;
    USHORT InputReportByteLength;
    USHORT OutputReportByteLength;
    USHORT FeatureReportByteLength;
    USHORT Reserved[17];
    USHORT NumberLinkCollectionNodes;
    USHORT NumberInputButtonCaps;
    USHORT NumberInputValueCaps;
    USHORT NumberInputDataIndices;
    USHORT NumberOutputButtonCaps;
    USHORT NumberOutputValueCaps;
    USHORT NumberOutputDataIndices;
    USHORT NumberFeatureButtonCaps;
    USHORT NumberFeatureValueCaps;
    USHORT NumberFeatureDataIndices;
};

// HidP_GetCaps's answer when the record was filled.
const LONG kHidStatusSuccess = 0x00110000;

}  // namespace windows
}  // namespace platform
}  // namespace dmGantry

extern "C" {
void WINAPI HidD_GetHidGuid(GUID* hidGuid);
BOOLEAN WINAPI HidD_GetAttributes(HANDLE device, dmGantry::platform::windows::HidAttributes* attributes);
BOOLEAN WINAPI HidD_GetManufacturerString(HANDLE device, PVOID buffer, ULONG bufferBytes);
BOOLEAN WINAPI HidD_GetProductString(HANDLE device, PVOID buffer, ULONG bufferBytes);
BOOLEAN WINAPI HidD_GetSerialNumberString(HANDLE device, PVOID buffer, ULONG bufferBytes);
BOOLEAN WINAPI HidD_SetNumInputBuffers(HANDLE device, ULONG count);
BOOLEAN WINAPI HidD_GetPreparsedData(HANDLE device, dmGantry::platform::windows::HidPreparsedData** data);
BOOLEAN WINAPI HidD_FreePreparsedData(dmGantry::platform::windows::HidPreparsedData* data);
LONG WINAPI HidP_GetCaps(dmGantry::platform::windows::HidPreparsedData* data,
                         dmGantry::platform::windows::HidCaps* caps);
}

#endif
