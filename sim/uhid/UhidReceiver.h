// A simulated QX receiver plugged into the kernel through uhid: the firmware model answers
// what the host writes to the receiver's hidraw node, and its reports reach every reader.
//
// Threads: the device's reader thread feeds the firmware; the firmware's sink writes input
// reports from whichever thread it runs on. Lock order: bridge, firmware, device.
#ifndef QX_SIM_UHID_UHID_RECEIVER_H
#define QX_SIM_UHID_UHID_RECEIVER_H

#include <functional>
#include <memory>

#include <boost/thread/mutex.hpp>

#include "Firmware.h"
#include "UhidDevice.h"

namespace sim {
namespace uhid {

class UhidReceiver {
public:
    // The report descriptor is made to fit the firmware's report lengths (unnumbered input
    // and output reports). onUnplugged runs when a fault of the firmware unplugs the receiver,
    // with the firmware's lock held: it must only signal. Throws what UhidDevice and
    // Firmware throw.
    UhidReceiver(const Config& config, DeviceDescription description,
                 std::function<void()> onUnplugged = std::function<void()>(),
                 const std::string& uhidPath = "/dev/uhid");
    ~UhidReceiver();  // unplugs; no firmware call after it returns

    UhidReceiver(const UhidReceiver&) = delete;
    UhidReceiver& operator=(const UhidReceiver&) = delete;

    Firmware& GetFirmware() { return *firmware_; }
    UhidDevice& GetDevice() { return device_; }
    // Removes the receiver from the kernel; the firmware keeps what it stored.
    void Unplug();

private:
    void Output(const uint8_t* report, size_t length);

    boost::mutex bridge_;  // guards attached_: no output reaches the firmware before or after it lives
    bool attached_ = false;
    UhidDevice device_;
    std::unique_ptr<Firmware> firmware_;
};

}  // namespace uhid
}  // namespace sim

#endif
