#include "WinHidControl.h"

#include <cwchar>

#include "HidClassLibrary.h"

#include "WinText.h"

namespace dmGantry {
namespace platform {
namespace windows {

namespace {

// The HID string queries take a byte count. 1024 bytes hold any USB string descriptor (at
// most 126 UTF-16 units); the buffer starts zeroed so the answer is always terminated.
const ULONG kStringBufferBytes = 1024;

using StringQuery = BOOLEAN(WINAPI*)(HANDLE, PVOID, ULONG);

bool QueryString(HANDLE handle, StringQuery query, std::string& out) {
    wchar_t buffer[kStringBufferBytes / sizeof(wchar_t) + 1] = {};
    if (!query(handle, buffer, kStringBufferBytes)) return false;
    out = Utf8FromWide(std::wstring(buffer, ::wcsnlen(buffer, kStringBufferBytes / sizeof(wchar_t))));
    return true;
}

// Preparsed data belongs to the HID class library and goes back to it.
class PreparsedData {
public:
    explicit PreparsedData(HANDLE handle) {
        if (!::HidD_GetPreparsedData(handle, &data_)) data_ = nullptr;
    }
    ~PreparsedData() {
        if (data_ != nullptr) ::HidD_FreePreparsedData(data_);
    }
    PreparsedData(const PreparsedData&) = delete;
    PreparsedData& operator=(const PreparsedData&) = delete;

    HidPreparsedData* Get() const { return data_; }

private:
    HidPreparsedData* data_ = nullptr;
};

}  // namespace

bool WinHidControl::SetNumInputBuffers(uint32_t count) {
    return ::HidD_SetNumInputBuffers(handle_.Get(), count) != FALSE;
}

bool WinHidControl::GetManufacturerString(std::string& out) {
    return QueryString(handle_.Get(), &::HidD_GetManufacturerString, out);
}

bool WinHidControl::GetProductString(std::string& out) {
    return QueryString(handle_.Get(), &::HidD_GetProductString, out);
}

bool WinHidControl::GetSerialNumberString(std::string& out) {
    return QueryString(handle_.Get(), &::HidD_GetSerialNumberString, out);
}

HidControl::CapsStatus WinHidControl::GetReportLengths(uint16_t& inputLength, uint16_t& outputLength) {
    PreparsedData preparsed(handle_.Get());
    if (preparsed.Get() == nullptr) return NoPreparsedData;
    HidCaps caps = {};
    if (::HidP_GetCaps(preparsed.Get(), &caps) != kHidStatusSuccess) return CapsFailed;
    inputLength = caps.InputReportByteLength;
    outputLength = caps.OutputReportByteLength;
    return CapsOk;
}

bool WinHidControl::GetIds(uint16_t& vendorId, uint16_t& productId) {
    HidAttributes attributes = {};
    attributes.Size = sizeof attributes;
    if (!::HidD_GetAttributes(handle_.Get(), &attributes)) return false;
    vendorId = attributes.VendorID;
    productId = attributes.ProductID;
    return true;
}

}  // namespace windows
}  // namespace platform
}  // namespace dmGantry
