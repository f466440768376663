// A HID device that this process plays through the kernel's /dev/uhid: every HID program on
// the machine (hidraw, the library) sees it as a plugged-in device until the object is
// destroyed or Unplug is called.
//
// Threads: the constructor starts one reader thread that takes the kernel's events and calls
// the output handler; SendInput may be called from any thread (writes are serialized).
#ifndef QX_SIM_UHID_UHID_DEVICE_H
#define QX_SIM_UHID_UHID_DEVICE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

namespace sim {
namespace uhid {

// Vendor-defined page with one unnumbered input and one unnumbered output report of
// `reportBytes` bytes each, as a QX receiver describes itself.
std::vector<uint8_t> ReceiverReportDescriptor(uint16_t reportBytes = 64);

struct DeviceDescription {
    std::string name = "Vantrel QX Receiver";  // becomes HID_NAME, the product string
    std::string serial = "QX000123";           // becomes HID_UNIQ, the serial number
    std::string phys = "qx-receiver-uhid";
    uint16_t bus = 0x03;  // USB, as a real receiver
    uint32_t vendor = QX_RECEIVER_VENDOR_ID;
    uint32_t product = QX_RECEIVER_PRODUCT_ID;
    std::vector<uint8_t> reportDescriptor = ReceiverReportDescriptor();
    // Whether the descriptor numbers its reports; unnumbered reports travel without the id
    // byte between the kernel and the device.
    bool numbered = false;
};

class UhidDevice {
public:
    // Called on the reader thread with one whole output report: byte 0 is the report id.
    using OutputHandler = std::function<void(const uint8_t* report, size_t length)>;

    // Creates the device. Throws std::runtime_error with a sentence naming the cause when
    // /dev/uhid cannot be opened or refuses the device.
    UhidDevice(const DeviceDescription& description, OutputHandler onOutput,
               const std::string& uhidPath = "/dev/uhid");
    ~UhidDevice();  // unplugs, then joins the reader; no handler call after it returns

    UhidDevice(const UhidDevice&) = delete;
    UhidDevice& operator=(const UhidDevice&) = delete;

    // One whole input report, byte 0 the report id (0 for an unnumbered device). False when
    // the device is unplugged or the kernel refused the report.
    bool SendInput(const uint8_t* report, size_t length);

    // Removes the device from the kernel; later SendInput calls fail. Idempotent.
    void Unplug();

private:
    void Run();
    bool WriteEvent(const void* event, size_t size);

    const bool numbered_;
    OutputHandler onOutput_;
    int fd_ = -1;
    int stop_ = -1;
    boost::mutex mutex_;  // guards the writes and unplugged_
    bool unplugged_ = false;
    boost::thread reader_;  // last: starts once everything above exists
};

}  // namespace uhid
}  // namespace sim

#endif
