/*
 * Plays a HID device through the kernel's uhid interface by exchanging uhid_event records over one
 * descriptor. The constructor opens it, registers the device and starts the reader thread; Run
 * then passes output reports to the handler and answers report requests, while SendInput carries
 * input reports the other way. Writes after creation share mutex_ with the unplugged_ flag, so
 * nothing is written once the destroy event has been sent. Teardown must run in order: unplug,
 * wake the reader through the stop eventfd, join it, then close both descriptors.
 */
#include "UhidDevice.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace sim {
namespace uhid {

// The count is split low byte first, as HID items store it: 64 gives 0x40, 0x00 and 300 gives
// 0x2C, 0x01. Usage is repeated before Input and Output because a main item clears the local
// items, while Report Size and the logical range carry over.
std::vector<uint8_t> ReceiverReportDescriptor(uint16_t reportBytes) {
    const uint8_t countLow = static_cast<uint8_t>(reportBytes & 0xFF);
    const uint8_t countHigh = static_cast<uint8_t>(reportBytes >> 8);
    return {
        0x06, 0x00, 0xFF,                    // Usage Page (vendor defined 0xFF00)
        0x09, 0x01,                          // Usage 1
        0xA1, 0x01,                          // Collection (Application)
        0x15, 0x00,                          //   Logical Minimum 0
        0x26, 0xFF, 0x00,                    //   Logical Maximum 255
        0x75, 0x08,                          //   Report Size 8
        0x96, countLow, countHigh,           //   Report Count
        0x09, 0x01,                          //   Usage 1
        0x81, 0x02,                          //   Input (Data, Variable, Absolute)
        0x96, countLow, countHigh,           //   Report Count
        0x09, 0x01,                          //   Usage 1
        0x91, 0x02,                          //   Output (Data, Variable, Absolute)
        0xC0,                                // End Collection
    };
}

namespace {

// Cuts text that does not fit and always ends it with a zero, so capacity must be at least 1. A
// 64-character serial in a 64-byte field keeps its first 63 characters.
void CopyText(uint8_t* target, size_t capacity, const std::string& text) {
    const size_t length = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::memcpy(target, text.data(), length);
    target[length] = 0;
}

// Resetting to -1 makes a second call on the same variable do nothing.
void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

UhidDevice::UhidDevice(const DeviceDescription& description, OutputHandler onOutput,
                       const std::string& uhidPath)
    : numbered_(description.numbered), onOutput_(std::move(onOutput)) {
    // This bound also keeps the later copy into rd_data within its array and the size within 16
    // bits.
    if (description.reportDescriptor.empty() || description.reportDescriptor.size() > HID_MAX_DESCRIPTOR_SIZE) {
        throw std::runtime_error("The report descriptor of a uhid device must hold 1 to 4096 bytes.");
    }
    fd_ = ::open(uhidPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        throw std::runtime_error("The uhid device " + uhidPath + " could not be opened: " + std::strerror(errno) + ".");
    }
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_ < 0) {
        // A throwing constructor never reaches the destructor, so each failure path closes what is
        // already open.
        CloseFd(fd_);
        throw std::runtime_error("The stop event of a uhid device could not be created.");
    }

    uhid_event event;
    std::memset(&event, 0, sizeof event);
    event.type = UHID_CREATE2;
    uhid_create2_req& create = event.u.create2;
    CopyText(create.name, sizeof create.name, description.name);
    CopyText(create.phys, sizeof create.phys, description.phys);
    CopyText(create.uniq, sizeof create.uniq, description.serial);
    create.rd_size = static_cast<uint16_t>(description.reportDescriptor.size());
    create.bus = description.bus;
    create.vendor = description.vendor;
    create.product = description.product;
    std::memcpy(create.rd_data, description.reportDescriptor.data(), description.reportDescriptor.size());
    if (!WriteEvent(&event, sizeof event)) {
        // Saved first, because closing the descriptors may change errno.
        const int error = errno;
        CloseFd(stop_);
        CloseFd(fd_);
        throw std::runtime_error(std::string("The kernel refused to create the uhid device: ") + std::strerror(error) + ".");
    }
    // Started only after creation succeeded, so no failure path above has a thread to join.
    reader_ = boost::thread(&UhidDevice::Run, this);
}

UhidDevice::~UhidDevice() {
    Unplug();
    const uint64_t one = 1;
    ssize_t written;
    do {
        written = ::write(stop_, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
    // The join comes before the closes, so the reader never polls a closed or reused descriptor.
    if (reader_.joinable()) reader_.join();
    CloseFd(stop_);
    CloseFd(fd_);
}

// Retries when a signal interrupts the write and counts a partial write as failure. Once the
// reader runs, callers must hold mutex_.
bool UhidDevice::WriteEvent(const void* event, size_t size) {
    ssize_t written;
    do {
        written = ::write(fd_, event, size);
    } while (written < 0 && errno == EINTR);
    return written == static_cast<ssize_t>(size);
}

bool UhidDevice::SendInput(const uint8_t* report, size_t length) {
    // The kernel takes unnumbered reports without the id byte, and hands them to hidraw
    // readers that way.
    const size_t skip = numbered_ ? 0 : 1;
    // The limit applies to the payload without the skipped id byte, and a report holding nothing
    // but that byte is refused.
    if (report == nullptr || length <= skip || length - skip > UHID_DATA_MAX) return false;
    uhid_event event;
    std::memset(&event, 0, offsetof(uhid_event, u) + sizeof(uhid_input2_req));
    event.type = UHID_INPUT2;
    event.u.input2.size = static_cast<uint16_t>(length - skip);
    std::memcpy(event.u.input2.data, report + skip, length - skip);
    boost::unique_lock<boost::mutex> lock(mutex_);
    if (unplugged_) return false;
    // Only the used part of the event is written. An unnumbered 65-byte report has a 64-byte
    // payload, so the write is 4 bytes of type, 2 of size and 64 of data, 70 in all.
    return WriteEvent(&event, offsetof(uhid_event, u) + sizeof(uint16_t) + (length - skip));
}

void UhidDevice::Unplug() {
    uhid_event event;
    std::memset(&event, 0, sizeof event);
    event.type = UHID_DESTROY;
    boost::unique_lock<boost::mutex> lock(mutex_);
    if (unplugged_) return;
    // Set before the write, so even a failed destroy event is not repeated and later sends are
    // refused.
    unplugged_ = true;
    WriteEvent(&event, sizeof event.type);
}

// Runs on the reader thread until the stop event fires or the descriptor fails. Handlers are
// called without mutex_ held, so they may call SendInput or Unplug without deadlocking.
void UhidDevice::Run() {
    uhid_event event;
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the device, so a stop wins over kernel events still waiting.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) {
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
            continue;
        }
        const ssize_t count = ::read(fd_, &event, sizeof event);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return;
        }
        // Without a whole type field, the switch would act on data left from an earlier event.
        if (count < static_cast<ssize_t>(sizeof event.type)) continue;

        switch (event.type) {
        case UHID_OUTPUT: {
            const uhid_output_req& output = event.u.output;
            // The handler gets a pointer into the event buffer, valid only during the call because
            // the next read overwrites it.
            if (output.rtype != UHID_OUTPUT_REPORT || output.size == 0 || output.size > UHID_DATA_MAX) break;
            // hidraw passes what the program wrote, report id byte first, numbered or not.
            if (onOutput_) onOutput_(output.data, output.size);
            break;
        }
        case UHID_GET_REPORT: {
            // Nothing here is readable on the control channel; answering at once with an error
            // spares the asking program the kernel's five-second wait.
            uhid_event reply;
            std::memset(&reply, 0, sizeof reply);
            reply.type = UHID_GET_REPORT_REPLY;
            // The kernel matches a reply to its request by this id.
            reply.u.get_report_reply.id = event.u.get_report.id;
            reply.u.get_report_reply.err = EIO;
            boost::unique_lock<boost::mutex> lock(mutex_);
            if (!unplugged_) WriteEvent(&reply, sizeof reply);
            break;
        }
        case UHID_SET_REPORT: {
            const uhid_set_report_req request = event.u.set_report;
            const bool output = request.rtype == UHID_OUTPUT_REPORT && request.size > 0 &&
                                request.size <= UHID_DATA_MAX;
            // The handler finishes before the reply is sent, so a slow handler keeps the
            // requesting program waiting.
            if (output && onOutput_) onOutput_(request.data, request.size);
            uhid_event reply;
            std::memset(&reply, 0, sizeof reply);
            reply.type = UHID_SET_REPORT_REPLY;
            reply.u.set_report_reply.id = request.id;
            // A valid output report is acknowledged even when no handler is set; other report
            // types and bad sizes get EIO.
            reply.u.set_report_reply.err = output ? 0 : EIO;
            boost::unique_lock<boost::mutex> lock(mutex_);
            if (!unplugged_) WriteEvent(&reply, sizeof reply);
            break;
        }
        default:
            break;  // START, STOP, OPEN and CLOSE need no answer
        }
    }
}

}  // namespace uhid
}  // namespace sim
