// Owners of the Win32 objects the HID backend holds: kernel handles (files, events) and HID
// preparsed data. Each releases what it owns on destruction; none is copyable.
#ifndef QX_TRANSPORT_PLATFORM_WINDOWS_WIN_HANDLE_H
#define QX_TRANSPORT_PLATFORM_WINDOWS_WIN_HANDLE_H

#include <windows.h>

namespace dmGantry {
namespace platform {
namespace windows {

class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    ~UniqueHandle() { Reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            Reset();
            handle_ = other.Release();
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE Get() const { return handle_; }
    // CreateFile answers INVALID_HANDLE_VALUE, CreateEvent answers null: neither is a handle.
    bool Valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE Release() {
        HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return handle;
    }
    void Reset() {
        if (Valid()) ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace windows
}  // namespace platform
}  // namespace dmGantry

#endif
