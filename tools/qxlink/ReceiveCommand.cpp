#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>

#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>

#include "Commands.h"
#include "InterruptWatch.h"
#include "MessageWindows.h"
#include "OutputFile.h"
#include "ReceiverSession.h"
#include "TextOutput.h"

namespace qxlink {
namespace {

// A receiver that stops talking for this long has ended the download without saying so.
const boost::chrono::milliseconds kIdleTimeout(20000);
const boost::chrono::milliseconds kReadyTimeout(5000);
// How long a receiver that failed may take to be reported unplugged, when that is what happened.
const boost::chrono::milliseconds kRemovalNoticeGrace(2000);

// Runs on the receiver's read-dispatch thread; copies what it needs and wakes the owner thread.
class WaypointCollector : public dmGantry::DeviceTransferObserver {
public:
    explicit WaypointCollector(const WakeWindow& wake) : wake_(wake) {}

    void OnTransferEvent(const dmGantry::DeviceTransferEvent& event) override {
        {
            boost::unique_lock<boost::mutex> lock(lock_);
            if (event.GetKind() == dmGantry::DeviceTransferEvent::TransferComplete) {
                complete_ = true;
            } else if (event.GetKind() == dmGantry::DeviceTransferEvent::TransferError) {
                failed_ = true;
                error_ = ToUtf8(event.GetErrorInfo());
            }
        }
        wake_.Wake();
    }

    void OnWaypointReceived(uint32_t position, uint32_t total, const icu::UnicodeString&,
                            const boost::shared_ptr<dmGantry::Waypoint>& waypoint) override {
        {
            boost::unique_lock<boost::mutex> lock(lock_);
            total_ = total;
        }
        if (!waypoint) return;
        {
            boost::unique_lock<boost::mutex> lock(lock_);
            positions_.insert(position);
        }
        OutputWaypoint w;
        w.name = ToUtf8(waypoint->GetLabel());
        w.comment = ToUtf8(waypoint->GetComment());
        w.symbol = SymbolName(waypoint->GetSymbol());
        w.latitude = waypoint->GetLatitude();
        w.longitude = waypoint->GetLongitude();
        const dmGantry::WaypointLimits* limits = waypoint->GetLimits();
        if (!limits || limits->SupportsElevation()) w.elevation = waypoint->GetElevation();
        UErrorCode status = U_ZERO_ERROR;
        UDate time = waypoint->GetTime().getTime(status);
        if (U_SUCCESS(status)) w.time = time;
        {
            boost::unique_lock<boost::mutex> lock(lock_);
            waypoints_.push_back(w);
        }
        wake_.Wake();
    }

    void OnFileHeaderReceived(uint16_t, uint16_t, const icu::UnicodeString&, const icu::UnicodeString&,
                              uint32_t) override {}

    size_t Total() const {
        boost::unique_lock<boost::mutex> lock(lock_);
        return total_;
    }
    size_t Count() const {
        boost::unique_lock<boost::mutex> lock(lock_);
        return waypoints_.size();
    }
    bool Finished() const {
        boost::unique_lock<boost::mutex> lock(lock_);
        return complete_ || failed_;
    }
    bool Failed(std::string& error) const {
        boost::unique_lock<boost::mutex> lock(lock_);
        error = error_;
        return failed_;
    }
    // The positions (1 to the announced total) of the waypoints that never arrived whole: the
    // library drops one it could not decode, and says so only in its trace.
    std::vector<uint32_t> Missing() const {
        boost::unique_lock<boost::mutex> lock(lock_);
        std::vector<uint32_t> missing;
        for (uint32_t position = 1; position <= total_; ++position)
            if (positions_.count(position) == 0) missing.push_back(position);
        return missing;
    }
    std::vector<OutputWaypoint> Take() {
        boost::unique_lock<boost::mutex> lock(lock_);
        return std::move(waypoints_);
    }

private:
    const WakeWindow& wake_;
    mutable boost::mutex lock_;
    std::vector<OutputWaypoint> waypoints_;
    std::set<uint32_t> positions_;
    uint32_t total_ = 0;
    bool complete_ = false;
    bool failed_ = false;
    std::string error_;
};

// Keeps the collector registered exactly as long as the download runs.
class Registration {
public:
    Registration(dmGantry::Device& device, dmGantry::DeviceTransferObserver& observer)
        : device_(device), observer_(observer) {
        device_.AddTransferObserver(&observer_);
    }
    ~Registration() {
        try {
            device_.RemoveTransferObserver(&observer_);
        } catch (const std::exception&) {
        }
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    dmGantry::Device& device_;
    dmGantry::DeviceTransferObserver& observer_;
};

}  // namespace

void DispatchOwnerThreadMessages() { dmGantry::platform::DispatchMessages(boost::chrono::milliseconds(0)); }

std::string DroppedSentence(const std::vector<uint32_t>& missing, std::size_t total) {
    std::string numbers;
    const std::size_t named = std::min<std::size_t>(missing.size(), 10);
    for (std::size_t i = 0; i < named; ++i)
        numbers += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + std::to_string(missing[i]);
    if (named < missing.size()) numbers += " and " + std::to_string(missing.size() - named) + " more";
    const bool one = missing.size() == 1;
    return std::to_string(missing.size()) + " of the " + std::to_string(total) +
           " waypoints the receiver announced " + (one ? "was" : "were") +
           " dropped: what the receiver sent for " + (one ? "it" : "them") +
           " could not be read as a waypoint (a damaged message, or a date or position no receiver stores). " +
           (one ? "Its number is " : "Their numbers are ") + numbers + ".";
}

bool ReceiveAllWaypoints(ReceiverSession& session, const boost::shared_ptr<dmGantry::Device>& device,
                         std::vector<OutputWaypoint>& waypoints, std::string& error,
                         const ReceiveProgress& progress, std::size_t* dropped) {
    WaypointCollector collector(session.Wake());
    const WakeWindow& wake = session.Wake();
    SetInterruptWake([&wake] { wake.Wake(); });
    bool finished = false;
    {
        Registration registration(*device, collector);
        device->RequestAllWaypoints();
        for (;;) {
            size_t before = collector.Count();
            // Ends at the download's end, a new waypoint, the receiver's failure or removal, or
            // an interrupt, whichever comes first; the library reports each by waking us.
            bool moved = wake.DispatchUntil(
                [&] {
                    return collector.Finished() || collector.Count() != before ||
                           session.LossOf(device) != ReceiverSession::Loss::None || InterruptRequested();
                },
                kIdleTimeout);
            if (collector.Finished()) {
                finished = true;
                break;
            }
            if (progress && collector.Count() != before) progress(collector.Count(), collector.Total());
            ReceiverSession::Loss loss = session.LossOf(device);
            if (loss == ReceiverSession::Loss::Failed) {
                // An unplugged receiver's reads usually fail before the bus reports it gone
                // (the kernel's or the directory's notice comes a little later): wait a moment
                // for that notice, so the message says what happened.
                wake.DispatchUntil([&] { return session.LossOf(device) == ReceiverSession::Loss::Removed; },
                                   kRemovalNoticeGrace);
                loss = session.LossOf(device);
            }
            if (loss != ReceiverSession::Loss::None) {
                error = loss == ReceiverSession::Loss::Removed
                            ? "The receiver was unplugged before the download was complete."
                            : "The receiver stopped answering before the download was complete.";
                break;
            }
            if (InterruptRequested()) {
                error = "The download was interrupted.";
                break;
            }
            if (!moved) {
                error = "The receiver stopped sending waypoints for 20 seconds before the download was complete.";
                break;
            }
        }
    }
    SetInterruptWake(std::function<void()>());
    waypoints = collector.Take();
    if (dropped != nullptr) *dropped = 0;
    if (!finished) return false;
    std::string receiverError;
    if (collector.Failed(receiverError)) {
        error = receiverError.empty()
                    ? "The receiver reported an error while sending its waypoints without saying which."
                    : "The receiver reported an error while sending its waypoints: " + receiverError;
        if (error.back() != '.') error += ".";
        return false;
    }
    const std::vector<uint32_t> missing = collector.Missing();
    if (!missing.empty()) {
        if (dropped != nullptr) *dropped = missing.size();
        error = DroppedSentence(missing, collector.Total());
        return false;
    }
    return true;
}

int RunReceive(const std::string& outputFile, std::ostream& out, std::ostream& err, bool progressLine) {
    std::unique_ptr<OutputFile> file;
    if (!outputFile.empty()) {
        std::string error;
        file.reset(new OutputFile(outputFile));
        if (!file->Open(error)) {
            err << "qxlink: " << error << "\n";
            return 1;
        }
    }
    ReceiverSession session;
    boost::shared_ptr<dmGantry::Device> device = session.FirstReady(kReadyTimeout);
    if (!device) {
        err << "qxlink: No receiver identified itself within 5 seconds. Check that it is switched on and "
               "its cable is plugged in, and run 'qxlink list' to see what the computer finds.\n";
        return InterruptRequested() ? kInterruptedStatus : 1;
    }
    std::vector<OutputWaypoint> waypoints;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    std::size_t nextTenth = 1;
    bool lineShown = false;
    ReceiveProgress progress = [&](std::size_t received, std::size_t total) {
        if (progressLine) {
            const std::string left = TimeLeft(std::chrono::steady_clock::now() - start, received, total);
            err << "\r\033[KReceiving waypoints: " << received;
            if (total > 0) err << " of " << total;
            err << left << std::flush;
            lineShown = true;
        } else if (total > 0 && received * 10 >= nextTenth * total) {
            err << "qxlink: Received " << received << " of " << total << " waypoints.\n";
            while (received * 10 >= nextTenth * total) ++nextTenth;
        }
    };
    std::size_t dropped = 0;
    bool complete = ReceiveAllWaypoints(session, device, waypoints, error, progress, &dropped);
    if (lineShown) err << "\r\033[K" << std::flush;
    if (!complete) err << "qxlink: " << error << "\n";
    // What did arrive is kept, and said to be incomplete.
    if (complete || !waypoints.empty()) {
        if (outputFile.empty()) {
            WriteGpx(out, waypoints, "qxlink");
            out.flush();
        } else {
            std::ostringstream text;
            WriteGpx(text, waypoints, "qxlink");
            if (!file->Write(text.str(), error)) {
                err << "qxlink: " << error << "\n";
                return 1;
            }
        }
    }
    if (complete) {
        err << "qxlink: Received " << waypoints.size() << " waypoints from the receiver "
            << ToUtf8(device->GetModelName()) << ".\n";
        return 0;
    }
    if (dropped > 0) {
        err << "qxlink: Received " << waypoints.size() << " of the " << waypoints.size() + dropped
            << " waypoints on the receiver " << ToUtf8(device->GetModelName())
            << (waypoints.empty() ? "" : outputFile.empty() ? " and wrote them" : " and wrote them to \"" + outputFile + "\"")
            << "; " << dropped << (dropped == 1 ? " was" : " were") << " dropped because "
            << (dropped == 1 ? "it" : "they") << " could not be read.\n";
        return 1;
    }
    if (!waypoints.empty())
        err << "qxlink: The " << waypoints.size() << " waypoints received before that were written"
            << (outputFile.empty() ? "" : " to \"" + outputFile + "\"") << "; the download is incomplete.\n";
    else
        err << "qxlink: No waypoint was received" << (outputFile.empty() ? "" : "; \"" + outputFile + "\" was not written")
            << ".\n";
    return InterruptRequested() ? kInterruptedStatus : 1;
}

}  // namespace qxlink
