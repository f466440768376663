#include "WindowsHidBackend.h"

#include <windows.h>

#include "OverlappedStream.h"
#include "WinHidControl.h"
#include "WinHidEnumeration.h"
#include "WinText.h"

namespace dmGantry {
namespace platform {

namespace windows {
namespace {

// Read and write access, shared for both, so that the control handle, the stream handle and
// the presence probe can be open at the same time.
UniqueHandle OpenInterface(const std::string& devicePath, DWORD flags) {
    const std::wstring path = WideFromUtf8(devicePath);
    if (path.empty()) return UniqueHandle();
    return UniqueHandle(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, flags, nullptr));
}

bool HasWin32DevicePrefix(const std::string& path) {
    // \\?\ from SetupAPI; \\.\ as people write device names by hand.
    return path.size() > 4 && path[0] == '\\' && path[1] == '\\' && (path[2] == '?' || path[2] == '.') &&
           path[3] == '\\';
}

class WindowsHidBackend : public HidBackend {
public:
    void Enumerate(std::vector<HidInterfacePath>& out) override { EnumerateHidInterfaces(out); }

    bool Claims(const std::string& devicePath) const override { return HasWin32DevicePrefix(devicePath); }

    std::unique_ptr<HidControl> OpenControl(const std::string& devicePath) override {
        UniqueHandle handle = OpenInterface(devicePath, 0);
        if (!handle.Valid()) return nullptr;
        return std::unique_ptr<HidControl>(new WinHidControl(std::move(handle)));
    }

    std::unique_ptr<HidStream> OpenStream(const std::string& devicePath) override {
        UniqueHandle handle = OpenInterface(devicePath, FILE_FLAG_OVERLAPPED);
        if (!handle.Valid()) return nullptr;
        return std::unique_ptr<HidStream>(new OverlappedStream(std::move(handle)));
    }

    bool Probe(const std::string& devicePath) override { return OpenInterface(devicePath, 0).Valid(); }

    std::unique_ptr<DeviceChangeWatch> WatchDeviceChanges(DeviceChangeCallback) override { return nullptr; }
};

}  // namespace
}  // namespace windows

std::unique_ptr<HidBackend> CreateWindowsHidBackend() {
    return std::unique_ptr<HidBackend>(new windows::WindowsHidBackend());
}

}  // namespace platform
}  // namespace dmGantry
