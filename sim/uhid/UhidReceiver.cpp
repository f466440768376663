/*
 * Joins a simulated firmware to a uhid device: output reports from the kernel go to the firmware,
 * and its input reports go back through the device. The two reference each other, so bridge_ and
 * attached_ control when the reader thread may enter the firmware.
 */
#include "UhidReceiver.h"

#include <utility>

namespace sim {
namespace uhid {

namespace {

// Configured lengths include the id byte but descriptor counts do not, so 65 in and 33 out become
// counts of 64 and 32. Any descriptor the caller supplied is replaced.
DeviceDescription Fitted(DeviceDescription description, const Config& config) {
    // The kernel must announce exactly the lengths the firmware sends and expects.
    if (config.inputReportLength == config.outputReportLength) {
        description.reportDescriptor = ReceiverReportDescriptor(static_cast<uint16_t>(config.inputReportLength - 1));
    } else {
        const uint16_t in = static_cast<uint16_t>(config.inputReportLength - 1);
        const uint16_t out = static_cast<uint16_t>(config.outputReportLength - 1);
        description.reportDescriptor = {
            0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
            0x96, static_cast<uint8_t>(in & 0xFF), static_cast<uint8_t>(in >> 8), 0x09, 0x01, 0x81, 0x02,
            0x96, static_cast<uint8_t>(out & 0xFF), static_cast<uint8_t>(out >> 8), 0x09, 0x01, 0x91, 0x02,
            0xC0,
        };
    }
    description.numbered = false;
    return description;
}

}  // namespace

UhidReceiver::UhidReceiver(const Config& config, DeviceDescription description,
                           std::function<void()> onUnplugged, const std::string& uhidPath)
    : device_(Fitted(std::move(description), config),
              [this](const uint8_t* report, size_t length) { Output(report, length); }, uhidPath) {
    firmware_.reset(new Firmware(
        config, [this](const uint8_t* report, size_t length) { device_.SendInput(report, length); },
        [this, onUnplugged] {
            device_.Unplug();
            if (onUnplugged) onUnplugged();
        }));
    // The device's reader already runs here; setting the flag under the lock ensures it sees the
    // finished firmware_.
    boost::unique_lock<boost::mutex> lock(bridge_);
    attached_ = true;
}

UhidReceiver::~UhidReceiver() {
    {
        boost::unique_lock<boost::mutex> lock(bridge_);
        // Taking the lock waits for a report already inside the firmware; later ones are dropped,
        // so firmware_ can be destroyed.
        attached_ = false;
    }
    device_.Unplug();
    firmware_.reset();
}

// Does not itself call onUnplugged; that follows only when the firmware unplugs.
void UhidReceiver::Unplug() { device_.Unplug(); }

void UhidReceiver::Output(const uint8_t* report, size_t length) {
    boost::unique_lock<boost::mutex> lock(bridge_);
    if (attached_) firmware_->TakeOutputReport(report, length);
}

}  // namespace uhid
}  // namespace sim
