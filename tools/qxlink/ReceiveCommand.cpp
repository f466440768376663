#include <cstdio>
#include <fstream>
#include <sstream>

#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>

#include "Commands.h"
#include "MessageWindows.h"
#include "ReceiverSession.h"
#include "TextOutput.h"

namespace qxlink {
namespace {

// A receiver that stops talking for this long has ended the download without saying so.
const boost::chrono::milliseconds kIdleTimeout(20000);
const boost::chrono::milliseconds kReadyTimeout(5000);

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
                error_ = Utf8(event.GetErrorInfo());
            }
        }
        wake_.Wake();
    }

    void OnWaypointReceived(uint32_t, uint32_t, const icu::UnicodeString&,
                            const boost::shared_ptr<dmGantry::Waypoint>& waypoint) override {
        if (!waypoint) return;
        OutputWaypoint w;
        w.name = Utf8(waypoint->GetLabel());
        w.comment = Utf8(waypoint->GetComment());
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
    std::vector<OutputWaypoint> Take() {
        boost::unique_lock<boost::mutex> lock(lock_);
        return std::move(waypoints_);
    }

private:
    const WakeWindow& wake_;
    mutable boost::mutex lock_;
    std::vector<OutputWaypoint> waypoints_;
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

bool ReceiveAllWaypoints(ReceiverSession& session, const boost::shared_ptr<dmGantry::Device>& device,
                         std::vector<OutputWaypoint>& waypoints, std::string& error) {
    WaypointCollector collector(session.Wake());
    {
        Registration registration(*device, collector);
        device->RequestAllWaypoints();
        for (;;) {
            size_t before = collector.Count();
            bool moved = session.Wake().DispatchUntil(
                [&collector, before] { return collector.Finished() || collector.Count() != before; },
                kIdleTimeout);
            if (!moved) {
                error = "The receiver stopped sending waypoints for 20 seconds before the download was complete.";
                return false;
            }
            if (collector.Finished()) break;
        }
    }
    std::string receiverError;
    if (collector.Failed(receiverError)) {
        error = "The receiver reported an error while sending its waypoints: " +
                (receiverError.empty() ? std::string("(no text)") : receiverError);
        if (error.back() != '.') error += ".";
        return false;
    }
    waypoints = collector.Take();
    return true;
}

int RunReceive(const std::string& outputFile, std::ostream& out, std::ostream& err) {
    ReceiverSession session;
    boost::shared_ptr<dmGantry::Device> device = session.FirstReady(kReadyTimeout);
    if (!device) {
        err << "qxlink: No receiver identified itself within 5 seconds.\n";
        return 1;
    }
    std::vector<OutputWaypoint> waypoints;
    std::string error;
    if (!ReceiveAllWaypoints(session, device, waypoints, error)) {
        err << "qxlink: " << error << "\n";
        return 1;
    }
    if (outputFile.empty()) {
        WriteGpx(out, waypoints, "qxlink");
        out.flush();
    } else {
        // Written beside the target and renamed, so a failed run never leaves half a file.
        std::string temporary = outputFile + ".part";
        {
            std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
            if (file) WriteGpx(file, waypoints, "qxlink");
            file.close();
            if (!file) {
                std::remove(temporary.c_str());
                err << "qxlink: The file \"" << outputFile << "\" could not be written.\n";
                return 1;
            }
        }
        if (std::rename(temporary.c_str(), outputFile.c_str()) != 0) {
            std::remove(temporary.c_str());
            err << "qxlink: The file \"" << outputFile << "\" could not be written.\n";
            return 1;
        }
    }
    err << "qxlink: Received " << waypoints.size() << " waypoints from the receiver "
        << Utf8(device->GetModelName()) << ".\n";
    return 0;
}

}  // namespace qxlink
