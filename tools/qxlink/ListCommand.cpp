#include <cctype>
#include <cstdio>
#include <memory>

#include "Commands.h"
#include "HidPlatform.h"
#include "ReceiverSession.h"
#include "TextOutput.h"

namespace qxlink {
namespace {

const boost::chrono::milliseconds kIdentifyTimeout(5000);

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The same test discovery makes: the instance id names the receivers' USB ids.
bool IsReceiverInterface(const std::string& instanceId) {
    char ids[32];
    std::snprintf(ids, sizeof ids, "VID_%04X&PID_%04X", static_cast<unsigned>(QX_RECEIVER_VENDOR_ID),
                  static_cast<unsigned>(QX_RECEIVER_PRODUCT_ID));
    return Upper(instanceId).find(ids) != std::string::npos;
}

std::string OrDash(const std::string& text) { return text.empty() ? "-" : text; }

}  // namespace

int RunList(std::ostream& out, std::ostream& err) {
    // The platform tells which interface is which; the library opens and identifies the
    // receivers. This program carries its own copy of the platform beside the library's, each
    // with its own lock around libudev, whose process-wide state is unguarded even across
    // separate contexts. So this copy is done with libudev before the library starts a thread.
    struct Listed {
        dmGantry::platform::HidInterfacePath hid;
        std::string manufacturer, product, serial;
    };
    std::vector<Listed> receivers;
    {
        std::vector<dmGantry::platform::HidInterfacePath> interfaces;
        dmGantry::platform::SystemHidPlatform().Enumerate(interfaces);
        for (const dmGantry::platform::HidInterfacePath& hid : interfaces) {
            if (!IsReceiverInterface(hid.instanceId)) continue;
            Listed r;
            r.hid = hid;
            if (std::unique_ptr<dmGantry::platform::HidControl> control =
                    dmGantry::platform::SystemHidPlatform().OpenControl(hid.devicePath)) {
                control->GetManufacturerString(r.manufacturer);
                control->GetProductString(r.product);
                control->GetSerialNumberString(r.serial);
            }
            receivers.push_back(r);
        }
    }

    ReceiverSession session;
    session.WaitForIdentification(kIdentifyTimeout);
    std::vector<boost::shared_ptr<dmGantry::Device> > devices = session.Present();

    int listed = 0;
    for (const Listed& r : receivers) {
        const std::string& serial = r.serial;
        ++listed;
        out << r.hid.instanceId << "\n"
            << "  path:          " << r.hid.devicePath << "\n"
            << "  manufacturer:  " << OrDash(r.manufacturer) << "\n"
            << "  product:       " << OrDash(r.product) << "\n"
            << "  serial:        " << OrDash(serial) << "\n";
        boost::shared_ptr<dmGantry::Device> device;
        for (const boost::shared_ptr<dmGantry::Device>& d : devices)
            if (!serial.empty() && ToUtf8(d->GetSerialNumber()) == serial) device = d;
        // The serial a receiver identifies itself with need not be its USB serial string (or it
        // may have none); with one receiver on each side they are the same receiver.
        if (!device && receivers.size() == 1 && devices.size() == 1) device = devices.front();
        if (!device || !session.IsReady(device)) {
            out << "  model:         not identified\n";
            continue;
        }
        out << "  model:         " << OrDash(ToUtf8(device->GetModelName())) << "\n"
            << "  firmware:      " << OrDash(ToUtf8(device->GetFirmwareVersion())) << "\n";
        try {
            boost::shared_ptr<dmGantry::Waypoint> probe = device->CreateWaypoint();
            out << "  comment limit: " << probe->GetLimits()->GetMaxCommentLength() << " characters\n";
        } catch (const std::exception& e) {
            out << "  comment limit: unknown (" << e.what() << ")\n";
        }
    }
    if (listed == 0)
        err << "qxlink: No QX receiver is present. Check that it is switched on and its cable is plugged "
               "in; on Linux a receiver is opened without root only once the udev rule is installed "
               "(see the README).\n";
    return 0;
}

}  // namespace qxlink
