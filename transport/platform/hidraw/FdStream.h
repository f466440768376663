// A HidStream over a file descriptor that moves one report per read() and write(), as a
// hidraw node does. Waits are poll() with the caller's time-out; an eventfd wakes a blocked
// read for teardown.
#ifndef QX_TRANSPORT_PLATFORM_HIDRAW_FD_STREAM_H
#define QX_TRANSPORT_PLATFORM_HIDRAW_FD_STREAM_H

#include "HidPlatform.h"

namespace dmGantry {
namespace platform {
namespace hidraw {

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release();

private:
    int fd_ = -1;
};

class FdStream : public HidStream {
public:
    // fd should be non-blocking. When prependReportId is set the device leaves out the report-id
    // byte of its (unnumbered) input reports, and Read puts a 0 in front of what it reads.
    // Throws std::runtime_error when the wake-up eventfd cannot be created.
    FdStream(UniqueFd fd, bool prependReportId);

    // Reader thread only. A device that hung up or failed reports ResultFailed with the errno a
    // read gives (ENODEV when the read gives none). Once it has, every later Read fails the same
    // way at once (unless woken), without asking the device again: the transport's read loop
    // needs to hear of the loss quickly and paces the failures itself.
    IoResult Read(uint8_t* buffer, size_t capacity, int timeoutMs) override;
    // Writer thread only. The report goes out as given: byte 0 is the report id.
    IoResult Write(const uint8_t* report, size_t length, int timeoutMs) override;
    void WakeReader() override;

private:
    IoResult ReadNow(uint8_t* buffer, size_t capacity, bool afterHangUp);

    UniqueFd fd_;
    UniqueFd wake_;
    const bool prependReportId_;
    int goneError_ = 0;  // the hang-up's errno once the device is gone; reader thread only
};

}  // namespace hidraw
}  // namespace platform
}  // namespace dmGantry

#endif
