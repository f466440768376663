#include "FdStream.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace dmGantry {
namespace platform {
namespace hidraw {

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.Release();
    }
    return *this;
}

int UniqueFd::Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

namespace {

using Clock = std::chrono::steady_clock;

IoResult Result(IoResult::Outcome outcome, int32_t code = 0, size_t transferred = 0) {
    IoResult result;
    result.outcome = outcome;
    result.code = code;
    result.transferred = transferred;
    return result;
}

// poll() that survives signals without stretching the caller's time-out.
int PollUntil(pollfd* fds, nfds_t count, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        const int ready = ::poll(fds, count, timeout);
        if (ready >= 0 || errno != EINTR) return ready;
    }
}

const short FailureEvents = POLLERR | POLLHUP | POLLNVAL;

}  // namespace

FdStream::FdStream(UniqueFd fd, bool prependReportId)
    : fd_(std::move(fd)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), prependReportId_(prependReportId) {
    if (!wake_.Valid()) {
        throw std::runtime_error("The wake-up event of a HID stream could not be created.");
    }
}

IoResult FdStream::Read(uint8_t* buffer, size_t capacity, int timeoutMs) {
    const size_t offset = prependReportId_ ? 1 : 0;
    if (buffer == nullptr || capacity <= offset) return Result(IoResult::CallFailed, EINVAL);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (goneError_ != 0) {
        pollfd wake[1] = {{wake_.Get(), POLLIN, 0}};
        if (::poll(wake, 1, 0) > 0) return Result(IoResult::Woken);
        return Result(IoResult::ResultFailed, goneError_);
    }
    for (;;) {
        pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
        const int ready = PollUntil(fds, 2, deadline);
        if (ready < 0) return Result(IoResult::WaitFailed, errno);
        if (fds[1].revents != 0) return Result(IoResult::Woken);
        if (ready == 0) return Result(IoResult::TimedOut);
        const bool hungUp = (fds[0].revents & POLLIN) == 0 && (fds[0].revents & FailureEvents) != 0;
        const IoResult result = ReadNow(buffer, capacity, hungUp);
        const bool transient = result.outcome == IoResult::CallFailed &&
                               (result.code == EAGAIN || result.code == EINTR);
        // A descriptor that polls ready and fails every read is gone for good: later reads give
        // the same failure without touching it again.
        if (result.outcome == IoResult::ResultFailed ||
            (result.outcome == IoResult::CallFailed && !transient))
            goneError_ = result.code;
        // A readiness that vanished before the read (EAGAIN) is waited out like no readiness.
        if (!transient) return result;
    }
}

IoResult FdStream::ReadNow(uint8_t* buffer, size_t capacity, bool afterHangUp) {
    const size_t offset = prependReportId_ ? 1 : 0;
    const ssize_t count = ::read(fd_.Get(), buffer + offset, capacity - offset);
    if (count > 0) {
        if (prependReportId_) buffer[0] = 0;
        return Result(IoResult::Completed, 0, static_cast<size_t>(count) + offset);
    }
    // hidraw answers EIO once the device is gone; a socket's end of stream and a hang-up that
    // leaves no error both mean the same.
    const int error = count < 0 ? errno : ENODEV;
    if (afterHangUp) return Result(IoResult::ResultFailed, error == EAGAIN ? ENODEV : error);
    if (count == 0) return Result(IoResult::ResultFailed, ENODEV);
    // hidraw's answers for a device that went away between the poll and the read.
    if (error == ENODEV || error == EIO) return Result(IoResult::ResultFailed, error);
    return Result(IoResult::CallFailed, error);
}

IoResult FdStream::Write(const uint8_t* report, size_t length, int timeoutMs) {
    if (report == nullptr || length == 0) return Result(IoResult::CallFailed, EINVAL);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd fds[1] = {{fd_.Get(), POLLOUT, 0}};
        const int ready = PollUntil(fds, 1, deadline);
        if (ready < 0) return Result(IoResult::WaitFailed, errno);
        if (ready == 0) return Result(IoResult::TimedOut);
        if ((fds[0].revents & POLLOUT) == 0) return Result(IoResult::ResultFailed, ENODEV);
        const ssize_t count = ::write(fd_.Get(), report, length);
        if (count >= 0) return Result(IoResult::Completed, 0, static_cast<size_t>(count));
        if (errno != EAGAIN && errno != EINTR) return Result(IoResult::CallFailed, errno);
    }
}

void FdStream::WakeReader() {
    const uint64_t one = 1;
    // The counter only ever grows, so a wake-up stays visible to every later Read; a full
    // counter (EAGAIN) is already a pending wake-up.
    ssize_t written;
    do {
        written = ::write(wake_.Get(), &one, sizeof one);
    } while (written < 0 && errno == EINTR);
}

}  // namespace hidraw
}  // namespace platform
}  // namespace dmGantry
