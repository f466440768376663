// A virtual receiver's control handle, the same on both forms of the bus: the HID strings and
// report lengths its description gave, and the BUFFERS request. Each form supplies the one
// exchange of a request and its answer over its own socket.
//
// Threads: whichever thread the caller uses for the control handle; one at a time.
#ifndef QX_TRANSPORT_PLATFORM_VIRTUAL_BUS_VIRTUAL_BUS_CONTROL_H
#define QX_TRANSPORT_PLATFORM_VIRTUAL_BUS_VIRTUAL_BUS_CONTROL_H

#include <chrono>
#include <cstdint>
#include <string>

#include "HidPlatform.h"
#include "VirtualBus.h"

namespace dmGantry {
namespace platform {

class VirtualBusControl : public HidControl {
public:
    explicit VirtualBusControl(VirtualBusDescription description) : description_(std::move(description)) {}

    bool SetNumInputBuffers(uint32_t count) override;
    bool GetManufacturerString(std::string& out) override { return Lookup("manufacturer", out); }
    bool GetProductString(std::string& out) override { return Lookup("product", out); }
    bool GetSerialNumberString(std::string& out) override { return Lookup("serial", out); }
    CapsStatus GetReportLengths(uint16_t& inputLength, uint16_t& outputLength) override;

protected:
    // Sends one request and waits for one answer until the deadline; false on time-out, end of
    // the connection or failure.
    virtual bool Exchange(const std::string& request, std::string& answer,
                          std::chrono::steady_clock::time_point deadline) = 0;

private:
    bool Lookup(const char* key, std::string& out) const;

    VirtualBusDescription description_;
};

}  // namespace platform
}  // namespace dmGantry

#endif
