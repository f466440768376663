// The platform seam: the few HID services that discovery, opening and the transport need, and
// nothing more. One backend per platform service sits behind it (the virtual bus, Linux hidraw,
// Windows SetupAPI with the HID class driver); the composite platform routes each device path to
// the backend that produced it.
//
// Threads: Enumerate, OpenControl, OpenStream and Probe run on the device manager's owner
// thread. A HidStream is read by exactly one thread (the transport's read thread) and written by
// exactly one other (the write-queue thread); Read and Write may be in progress together.
// WakeReader may be called from any thread.
#ifndef QX_TRANSPORT_PLATFORM_HID_PLATFORM_H
#define QX_TRANSPORT_PLATFORM_HID_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dmGantry {
namespace platform {

// One present HID interface: its device instance id (carrying VID_xxxx&PID_xxxx) and the path
// that OpenControl, OpenStream and Probe take. Both are UTF-8.
struct HidInterfacePath {
    std::string instanceId;
    std::string devicePath;
};

struct IoResult {
    enum Outcome {
        Completed,     // transferred holds the byte count
        // Codes are errno values, or the system error code on Windows.
        CallFailed,    // the read or write call itself failed
        TimedOut,      // nothing arrived (read) or could be sent (write) within the time-out
        WaitFailed,    // waiting for readiness failed
        ResultFailed,  // the device reported an error after becoming ready
        Woken,         // WakeReader ended a blocked read (teardown); not a device failure
    };
    Outcome outcome = Completed;
    int32_t code = 0;
    size_t transferred = 0;
};

// An open read-write stream to one HID interface. Reports are whole: byte 0 is the report id.
class HidStream {
public:
    virtual ~HidStream() = default;
    // Reads one report into buffer (capacity bytes); blocks at most timeoutMs. A backend that
    // can tell a report longer than capacity reports its whole length in transferred; the
    // transport also reads with one byte to spare, so a report that is too long never passes
    // as a whole one. A device that is gone fails every read at once, with no wait: the
    // transport needs to hear of the loss quickly and paces those failures itself.
    virtual IoResult Read(uint8_t* buffer, size_t capacity, int timeoutMs) = 0;
    // Writes one whole report; blocks at most timeoutMs.
    virtual IoResult Write(const uint8_t* report, size_t length, int timeoutMs) = 0;
    // Makes a Read in progress (or the next one) return Woken at once. Sticky until the stream
    // is destroyed: it exists for teardown.
    virtual void WakeReader() = 0;
    // Asks for `count` input buffers on this handle; false when refused. A backend whose
    // streams have no such setting refuses every count.
    virtual bool SetNumInputBuffers(uint32_t) { return false; }
};

// The control handle of an interface: queries only, no report traffic.
class HidControl {
public:
    enum CapsStatus { CapsOk, NoPreparsedData, CapsFailed };

    virtual ~HidControl() = default;
    // Asks for `count` input buffers; false when the driver refuses that count.
    virtual bool SetNumInputBuffers(uint32_t count) = 0;
    // Each string query answers false when the device has no such string. UTF-8 out.
    virtual bool GetManufacturerString(std::string& out) = 0;
    virtual bool GetProductString(std::string& out) = 0;
    virtual bool GetSerialNumberString(std::string& out) = 0;
    // Input and output report byte lengths, report-id byte included.
    virtual CapsStatus GetReportLengths(uint16_t& inputLength, uint16_t& outputLength) = 0;
};

// Posted whenever a device node may have come or gone; called on the backend's watch thread.
using DeviceChangeCallback = std::function<void()>;

class DeviceChangeWatch {
public:
    virtual ~DeviceChangeWatch() = default;  // stops watching; no callback after it returns
};

class HidBackend {
public:
    virtual ~HidBackend() = default;
    // Appends the present interfaces of this backend.
    virtual void Enumerate(std::vector<HidInterfacePath>& out) = 0;
    // Whether a device path belongs to this backend.
    virtual bool Claims(const std::string& devicePath) const = 0;
    // Null when the path cannot be opened. A control and a stream handle may be open together,
    // and Probe succeeds while both are open.
    virtual std::unique_ptr<HidControl> OpenControl(const std::string& devicePath) = 0;
    virtual std::unique_ptr<HidStream> OpenStream(const std::string& devicePath) = 0;
    virtual bool Probe(const std::string& devicePath) = 0;
    // Null when this backend cannot watch for device changes.
    virtual std::unique_ptr<DeviceChangeWatch> WatchDeviceChanges(DeviceChangeCallback callback) = 0;
};

// The platform as the library uses it: every backend available in this process, in order.
class HidPlatform {
public:
    explicit HidPlatform(std::vector<std::unique_ptr<HidBackend> > backends);

    void Enumerate(std::vector<HidInterfacePath>& out);
    std::unique_ptr<HidControl> OpenControl(const std::string& devicePath);
    std::unique_ptr<HidStream> OpenStream(const std::string& devicePath);
    bool Probe(const std::string& devicePath);
    // One watch per backend that can watch; the callback may run on several threads.
    std::vector<std::unique_ptr<DeviceChangeWatch> > WatchDeviceChanges(DeviceChangeCallback callback);

private:
    HidBackend* BackendFor(const std::string& devicePath);

    std::vector<std::unique_ptr<HidBackend> > backends_;
};

// The process's platform: the virtual bus when its environment variable names a directory,
// then the operating system's HID devices. Built on first use.
HidPlatform& SystemHidPlatform();

}  // namespace platform
}  // namespace dmGantry

#endif
