/*
 * Sends the loaded items one by one through a single DeviceInterface and turns each result into a
 * tally, an outcome line and finally an exit status. RunSend loads all items before it attaches
 * the receiver; then, for each item, it pumps, sends and empties the core's error queue. That
 * queue belongs to the device and not to an item, so a message left in it would be printed against
 * the wrong one. KindOfFailure decides whether a failed item counts as refused or failed and
 * whether the loop ends early.
 */
#include <chrono>
#include <string>

#include "DeviceInterface.h"
#include "InterruptWatch.h"
#include "LinkedDeviceLibrary.h"
#include "SendCommand.h"
#include "TerminalWording.h"
#include "TextOutput.h"

namespace qxlink {
namespace {

// Redraws one terminal line in place, so Clear() has to come before anything else is printed, or
// the text would land behind the bar.
class ProgressBar {
public:
    ProgressBar(std::ostream& out, int total) : out_(out), total_(total), start_(std::chrono::steady_clock::now()) {}
    void Show(int done, const std::string& current) {
        const int width = 30;
        // Rounds down, so the bar is full only when `done` reaches `total`: 7 of 20 gives 7 * 30 /
        // 20 = 10 marks. An empty batch counts as full, which avoids a division by zero. `done`
        // must not exceed `total`, or the number of dots would turn negative.
        int filled = total_ > 0 ? done * width / total_ : width;
        // Erases the old line first, so that a shorter item name leaves no remains of a longer
        // one.
        out_ << "\r\033[K[" << std::string(filled, '#') << std::string(width - filled, '.') << "] " << done
             << "/" << total_ << " " << current << TimeLeft(std::chrono::steady_clock::now() - start_, done, total_)
             << std::flush;
        shown_ = true;
    }
    void Clear() {
        if (shown_) out_ << "\r\033[K" << std::flush;
        shown_ = false;
    }

private:
    std::ostream& out_;
    int total_;
    std::chrono::steady_clock::time_point start_;
    bool shown_ = false;
};

void PrintSummary(std::ostream& out, const SendTally& tally, std::size_t notSent) {
    out << "Sent " << tally.sent << ", refused " << tally.refused << ", failed " << tally.failed;
    if (notSent > 0) out << ", not sent " << notSent;
    out << ".\n";
}

}  // namespace

int RunSend(const SendOptions& options, std::ostream& out, std::ostream& err, const Pump& pump) {
    std::vector<SendItem> items;
    SendTally tally;
    // The tally may already hold refused waypoints here, so a run that sends every loaded item can
    // still end with status 1.
    if (!LoadItems(options, items, tally, err)) return 1;

    qxplugin::UseLinkedDeviceLibrary();
    qxplugin::DeviceInterface device;
    // Writes the core's messages against `against`, worded for a terminal; returns what the
    // last one means for the batch.
    auto drainErrors = [&device, &err](const std::string& against, const std::string& word) {
        // Stays Refused when the queue is empty: an item that fails without a message counts as
        // refused and does not stop the batch.
        FailureKind last = FailureKind::Refused;
        while (device.GetErrorCount() > 0) {
            // Read before GetNextError, which takes the entry off the queue; afterwards a peek
            // would describe the following entry.
            const qxplugin::FailureKind coreKind = device.PeekNextErrorKind();
            const std::string message = ToUtf8(device.GetNextError());
            err << "qxlink: " << against << ForTerminal(coreKind, message, word) << "\n";
            last = KindOfFailure(coreKind, message);
        }
        return last;
    };

    device.AttachDevice();
    // Whether attaching worked is read from the error queue. Nothing has been tried yet, so the
    // summary gives all loaded items as not sent.
    if (device.GetErrorCount() > 0) {
        drainErrors("", "item");
        PrintSummary(out, tally, items.size());
        return 1;
    }
    err << "qxlink: Sending " << items.size() << " items to the receiver " << ToUtf8(device.GetDeviceModel())
        << ".\n";
    err << ElevationNote(items, false);

    ProgressBar bar(out, static_cast<int>(items.size()));
    std::size_t next = 0;
    // Set when a failure would only repeat for every later item.
    std::string stopReason;
    // `next` is the number of items already tried, which the messages below rely on. An interrupt
    // is noticed only between items, so the item under way is finished first.
    for (; next < items.size() && !InterruptRequested(); ++next) {
        const SendItem& item = items[next];
        if (pump) pump();
        if (options.progressBar) bar.Show(static_cast<int>(next), PlainIdentifier(item));
        if (!item.labelNote.empty()) {
            if (options.progressBar) bar.Clear();
            err << "qxlink: " << ItemName(item) << ": " << item.labelNote << "\n";
        }
        bool ok = item.kind == SendItem::Geocache
                      ? device.AddGeocache(item.id, item.label, item.latitude, item.longitude, item.type,
                                           item.header, item.body, item.footer, item.found)
                      : device.AddWaypoint(item.latitude, item.longitude, item.label, item.body, item.found);
        // Asked before drainErrors, which leaves the queue empty and writes where the bar stands.
        if (options.progressBar && device.GetErrorCount() > 0) bar.Clear();
        // Drained after a successful send too; the messages are then printed, but their kind
        // changes neither the tally nor the loop.
        const FailureKind kind = drainErrors(ItemName(item) + ": ", KindWord(item));
        const char* outcome = "sent";
        if (ok) {
            ++tally.sent;
        } else {
            if (kind == FailureKind::Refused || kind == FailureKind::ReceiverFull) {
                ++tally.refused;
                outcome = "refused";
            } else {
                ++tally.failed;
                outcome = "failed";
            }
            if (kind == FailureKind::ReceiverGone) stopReason = "the receiver is no longer available";
            if (kind == FailureKind::ReceiverFull) stopReason = "the receiver's memory is full";
        }
        // Flushed at once: a second Ctrl-C or a kill ends qxlink without a summary, and then
        // these lines, often redirected to a file, are the only record of what was sent.
        if (!options.progressBar)
            out << outcome << " " << KindWord(item) << " " << ItemName(item) << "\n" << std::flush;
        if (!stopReason.empty()) {
            // The break skips the loop's own increment, so the item just tried is counted here. A
            // stop at index 3 of 10 items makes `next` 4 and leaves 6 not sent.
            ++next;
            break;
        }
    }
    if (options.progressBar) {
        bar.Show(static_cast<int>(next), "");
        out << "\n";
    }
    device.UnattachDevice();
    const std::size_t notSent = items.size() - next;
    if (!stopReason.empty() && notSent > 0)
        err << "qxlink: Stopped after " << next << " of " << items.size() << " items because " << stopReason
            << "; the other " << notSent << " were not sent.\n";
    // An interrupt that arrives during the last item, or together with a stop reason, is not
    // reported as one; the exit status then follows the tally and the unsent items.
    const bool interrupted = InterruptRequested() && stopReason.empty() && notSent > 0;
    if (interrupted)
        err << "qxlink: Interrupted after " << next << " of " << items.size() << " items; the other " << notSent
            << " were not sent.\n";
    PrintSummary(out, tally, notSent);
    out.flush();
    if (interrupted) return kInterruptedStatus;
    return tally.Complete() && notSent == 0 ? 0 : 1;
}

}  // namespace qxlink
