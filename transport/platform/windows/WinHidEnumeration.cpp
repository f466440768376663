#include "WinHidEnumeration.h"

#include <cstddef>
#include <vector>

#include <windows.h>
#include <setupapi.h>

#include "HidClassLibrary.h"
#include "WinText.h"

namespace dmGantry {
namespace platform {
namespace windows {

namespace {

// An instance id of this many bytes or more is not one discovery can use.
const DWORD kInstanceIdBytes = 200;

class DeviceInfoSet {
public:
    explicit DeviceInfoSet(const GUID& interfaceClass)
        : set_(::SetupDiGetClassDevsA(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {}
    ~DeviceInfoSet() {
        if (Valid()) ::SetupDiDestroyDeviceInfoList(set_);
    }
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;

    bool Valid() const { return set_ != INVALID_HANDLE_VALUE; }
    HDEVINFO Get() const { return set_; }

private:
    HDEVINFO set_;
};

bool ReadInterface(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& interfaceData, HidInterfacePath& entry) {
    DWORD required = 0;
    // Expected to fail: this call only learns the size of the detail record.
    ::SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, nullptr, 0, &required, nullptr);
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return false;
    // Backed by pointer-sized words, so the record's alignment holds.
    std::vector<void*> storage((required + sizeof(void*) - 1) / sizeof(void*) + 1);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
    // The size field names the fixed part of the record, not the buffer: 8 on x64, 5 on x86.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    SP_DEVINFO_DATA deviceNode = {};
    deviceNode.cbSize = sizeof deviceNode;
    if (!::SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, detail, required, nullptr, &deviceNode))
        return false;
    char instanceId[kInstanceIdBytes] = {};
    if (!::SetupDiGetDeviceInstanceIdA(set, &deviceNode, instanceId, kInstanceIdBytes, nullptr)) return false;
    entry.instanceId = Utf8FromAnsi(instanceId);
    entry.devicePath = Utf8FromAnsi(detail->DevicePath);
    return true;
}

}  // namespace

void EnumerateHidInterfaces(std::vector<HidInterfacePath>& out) {
    GUID hidClass;
    ::HidD_GetHidGuid(&hidClass);
    DeviceInfoSet set(hidClass);
    if (!set.Valid()) return;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA interfaceData = {};
        interfaceData.cbSize = sizeof interfaceData;
        // Fails with ERROR_NO_MORE_ITEMS past the last interface.
        if (!::SetupDiEnumDeviceInterfaces(set.Get(), nullptr, &hidClass, index, &interfaceData)) return;
        HidInterfacePath entry;
        if (ReadInterface(set.Get(), interfaceData, entry)) out.push_back(entry);
    }
}

}  // namespace windows
}  // namespace platform
}  // namespace dmGantry
