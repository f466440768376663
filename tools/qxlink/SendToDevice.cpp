#include <string>

#include "DeviceInterface.h"
#include "LinkedDeviceLibrary.h"
#include "PluginDeviceObserver.h"
#include "SendCommand.h"
#include "TextOutput.h"

namespace qxlink {
namespace {

// The core's words for an item that could not be delivered at all, as opposed to one that the
// core or the receiver turned down.
bool IsDeliveryFailure(const std::string& message) {
    return message.rfind("Transfer failed. Not connected", 0) == 0 ||
           message.find("transfer has timed out") != std::string::npos ||
           message.rfind("Could not monitor", 0) == 0 || message == qxplugin::kDeviceNotAvailableMessage;
}

class ProgressBar {
public:
    ProgressBar(std::ostream& out, int total) : out_(out), total_(total) {}
    void Show(int done, const std::string& current) {
        const int width = 30;
        int filled = total_ > 0 ? done * width / total_ : width;
        out_ << "\r\033[K[" << std::string(filled, '#') << std::string(width - filled, '.') << "] " << done
             << "/" << total_ << " " << current << std::flush;
        shown_ = true;
    }
    void Clear() {
        if (shown_) out_ << "\r\033[K" << std::flush;
        shown_ = false;
    }

private:
    std::ostream& out_;
    int total_;
    bool shown_ = false;
};

}  // namespace

int RunSend(const SendOptions& options, std::ostream& out, std::ostream& err, const Pump& pump) {
    std::vector<SendItem> items;
    SendTally tally;
    if (!LoadItems(options, items, tally, err)) return 1;

    qxplugin::UseLinkedDeviceLibrary();
    qxplugin::DeviceInterface device;
    auto drainErrors = [&device, &err](const std::string& against, std::string* last) {
        while (device.GetErrorCount() > 0) {
            std::string message = Utf8(device.GetNextError());
            err << "qxlink: " << against << message << "\n";
            if (last) *last = message;
        }
    };

    device.AttachDevice();
    if (device.GetErrorCount() > 0) {
        drainErrors("", nullptr);
        tally.failed += static_cast<int>(items.size());
        out << "Sent " << tally.sent << ", refused " << tally.refused << ", failed " << tally.failed << ".\n";
        return 1;
    }
    err << "qxlink: Sending " << items.size() << " items to the receiver " << Utf8(device.GetDeviceModel())
        << ".\n";

    ProgressBar bar(out, static_cast<int>(items.size()));
    int done = 0;
    for (const SendItem& item : items) {
        if (pump) pump();
        if (options.progressBar) bar.Show(done, PlainIdentifier(item));
        bool ok = item.kind == SendItem::Geocache
                      ? device.AddGeocache(item.id, item.label, item.latitude, item.longitude, item.type,
                                           item.header, item.body, item.footer, item.found)
                      : device.AddWaypoint(item.latitude, item.longitude, item.label, item.body, item.found);
        ++done;
        if (options.progressBar && device.GetErrorCount() > 0) bar.Clear();
        std::string last;
        drainErrors(ItemName(item) + ": ", &last);
        const char* outcome = "sent";
        if (ok) {
            ++tally.sent;
        } else if (IsDeliveryFailure(last)) {
            ++tally.failed;
            outcome = "failed";
        } else {
            ++tally.refused;
            outcome = "refused";
        }
        if (!options.progressBar) out << outcome << " " << KindWord(item) << " " << ItemName(item) << "\n";
    }
    if (options.progressBar) {
        bar.Show(done, "");
        out << "\n";
    }
    device.UnattachDevice();
    out << "Sent " << tally.sent << ", refused " << tally.refused << ", failed " << tally.failed << ".\n";
    return tally.Complete() ? 0 : 1;
}

}  // namespace qxlink
