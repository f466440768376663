// The firmware of a simulated QX receiver, independent of how its reports travel: it takes the
// host's output reports (whole reports, byte 0 = report id 0), keeps the receiver's model
// (identity, stored waypoints, files) and answers through a report sink with input reports of
// its configured length. Every frame it receives is checked, and each protocol violation it sees
// is recorded so that tests can assert the host spoke correctly.
//
// Threads: TakeOutputReport and the accessors may be called from any thread; one internal worker
// sends the Navigation messages and the resends of unacknowledged downloads. The sink and the
// unplug handler are called with the firmware's lock held, from either the caller of
// TakeOutputReport or the worker: they must return quickly and must not call back into the
// Firmware.
#ifndef QX_SIM_FIRMWARE_H
#define QX_SIM_FIRMWARE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/chrono.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "ReceiverFraming.h"

namespace sim {

// Message ids as the receiver sees them.
enum : uint16_t {
    kMsgVersion = 0xA001,  // Version Request in, Output Version out
    kMsgNavigation = 0xA010,
    kMsgTransferAck = 0xAA00,
    kMsgTransferError = 0xAA03,
    kMsgTransferComplete = 0xAA04,
    kMsgNamedWaypointCommand = 0xB005,
    kMsgWaypointRequest = 0xB012,
    kMsgOutputWaypoint = 0xB013,
    kMsgInputWaypoint = 0xB014,
    kMsgOutputComment = 0xB015,
    kMsgInputComment = 0xB016,
    kMsgOutputTrackPoint = 0xB033,
    kMsgFileRequest = 0xD021,
    kMsgOutputFileHeader = 0xD022,
};

// Transfer Error codes this firmware uses.
enum : uint8_t {
    kErrorMemoryFull = 1,
    kErrorLabelRefused = 2,
    kErrorNotFound = 3,
};

struct Identity {
    std::string manufacturer = "Vantrel";
    std::string modelName = "QX 320";
    std::string firmwareVersion = "2.5.127424";
    std::string fourth = "QX Series Handheld";
    std::string serial = "QX000123";
};

struct WaypointTime {
    uint8_t yearSince1900 = 0;
    uint8_t month = 1;  // 1 to 12
    uint8_t day = 1;
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint8_t second = 0;
};

struct StoredWaypoint {
    std::string label;  // ISO-8859-1 bytes, as on the wire
    WaypointTime time;
    int32_t latitude = 0;   // 1e-8 radian
    int32_t longitude = 0;  // 1e-8 radian
    int32_t elevation = 0;
    uint8_t colour = 0;
    uint8_t symbol = 0;
    std::string comment;

    double LatitudeDegrees() const;
    double LongitudeDegrees() const;
    static int32_t FromDegrees(double degrees);
};

// "After the n-th received message with this id" (never while messageId is 0).
struct Trigger {
    uint16_t messageId = 0;
    unsigned occurrence = 1;
};

struct Faults {
    static constexpr unsigned kAlways = std::numeric_limits<unsigned>::max();

    // Checks what arrives but applies and answers nothing; Navigation messages go on.
    bool neverAnswer = false;
    // Requests are applied and answered, but no Transfer Ack is sent for them.
    bool dropAcks = false;
    // A request's Transfer Ack goes out after what it brings (its verdict, a download's first
    // message), not before.
    bool acksAfterAnswers = false;
    // Non-zero: the n-th verdict (Transfer Complete or Transfer Error, counted from 1) is
    // never sent, though what it answers was applied.
    unsigned dropVerdict = 0;
    // The next this-many frames other than Navigation carry a wrong payload checksum.
    unsigned corruptChecksums = 0;
    // An Output Track Point frame goes out before every Transfer Ack and Output Version.
    bool sendUnsupported = false;
    // Non-zero: every complete waypoint is answered by Transfer Error with this code and text.
    uint8_t transferErrorCode = 0;
    std::string transferErrorText = "The receiver could not store the waypoint.";
    // A hung receiver: takes reports without looking at them and sends nothing at all.
    bool stall = false;
    Trigger stallAfter;   // the triggering message is not answered
    Trigger unplugAfter;  // the triggering message is not answered
    // Non-zero: at most this many frame bytes per input report, to split frames oddly.
    unsigned maxFrameBytesPerReport = 0;
    // A receiver slow to wake: everything the host sends in this long after plugging in (or
    // after SetFaults) goes unheard. Navigation messages go on.
    boost::chrono::milliseconds deafFor{0};
    // Non-zero: the n-th verdict (Transfer Complete or Transfer Error, counted from 1) is held
    // back. With a heldVerdictDelay, for that long, later verdicts queueing behind it (a
    // receiver slow to store keeps its order) unless verdictsOvertakeHeld lets them go first.
    // Without one, until the next verdict is due, which is then held in its place, so every
    // verdict from the n-th on comes one late (a relay lagging by one); with
    // verdictsOvertakeHeld the two swap places instead.
    unsigned holdVerdict = 0;
    boost::chrono::milliseconds heldVerdictDelay{0};
    bool verdictsOvertakeHeld = false;
};

struct Config {
    Identity identity;
    uint16_t inputReportLength = 65;   // report-id byte included
    uint16_t outputReportLength = 65;  // report-id byte included
    size_t capacity = 1000;
    size_t maxLabelLength = 32;
    std::set<std::string> refusedLabels;
    uint8_t marker = 0x00;  // 0x00 or 0x20 in every input report
    // Zero turns Navigation messages off.
    boost::chrono::milliseconds navigationInterval{1000};
    // A download message without acknowledgement is sent again after this, at most maxSends times.
    boost::chrono::milliseconds resendInterval{1000};
    unsigned maxSends = 3;
    double latitudeDegrees = 47.3769;  // reported in Navigation messages
    double longitudeDegrees = 8.5417;
    int32_t elevation = 408;
    Faults faults;
    // False: no worker thread, so neither Navigation messages nor resends are ever sent; every
    // answer still comes from TakeOutputReport itself. For callers that make a firmware per
    // input by the million (the fuzz target), where each thread made costs the sanitizers'
    // runtime memory it never gives back.
    bool timers = true;
};

struct FirmwareStats {
    uint64_t reportsTaken = 0;
    uint64_t framesTaken = 0;  // well-formed frames
    uint64_t versionRequests = 0;
    uint64_t requestsApplied = 0;
    uint64_t resentRequests = 0;  // acknowledged again, not applied
    uint64_t acksSent = 0;
    uint64_t acksReceived = 0;
    uint64_t navigationSent = 0;
    uint64_t downloadResends = 0;
};

class Firmware {
public:
    using ReportSink = std::function<void(const uint8_t* report, size_t length)>;
    using UnplugHandler = std::function<void()>;

    // Starts the worker. Throws std::invalid_argument for report lengths too short to carry a
    // byte of frame or a marker other than 0x00 and 0x20.
    Firmware(const Config& config, ReportSink sink, UnplugHandler unplug = UnplugHandler());
    ~Firmware();  // stops and joins the worker; no sink call after it returns

    Firmware(const Firmware&) = delete;
    Firmware& operator=(const Firmware&) = delete;

    void TakeOutputReport(const uint8_t* report, size_t length);

    // Forgets link state (partial frames, comment chunks, downloads, the last request taken),
    // as a receiver does when its host opens it anew. Stored data stays.
    void ResetLink();

    // Replaces every fault; the stall state becomes faults.stall.
    void SetFaults(const Faults& faults);
    void SetStalled(bool stalled);
    bool IsStalled() const;

    std::vector<StoredWaypoint> Waypoints() const;
    void StoreWaypoint(const StoredWaypoint& waypoint);  // adds or replaces by label
    void AddFile(const std::string& path, uint32_t size);
    std::string LastNamedCommand() const;  // "" before any, or for the empty name

    std::vector<Violation> Violations() const;
    void ClearViolations();
    FirmwareStats Stats() const;

private:
    struct OutItem {
        uint16_t id;
        std::vector<uint8_t> payload;
        bool awaitAck;
    };
    struct PendingComment {
        bool active = false;
        StoredWaypoint waypoint;
        bool lengthKnown = false;
        size_t expectedLength = 0;
        unsigned nextChunk = 1;
        unsigned chunkCount = 0;
    };
    using Clock = boost::chrono::steady_clock;

    void Run();
    void Dispatch(uint16_t id, const std::vector<uint8_t>& payload, uint16_t checksum);
    bool Triggered(const Trigger& trigger, uint16_t id) const;
    void HandleAck(const std::vector<uint8_t>& payload);
    bool ApplyRequest(uint16_t id, const std::vector<uint8_t>& payload);
    void ApplyNamedCommand(const std::vector<uint8_t>& payload);
    void ApplyWaypointRequest(const std::vector<uint8_t>& payload);
    void ApplyInputWaypoint(const std::vector<uint8_t>& payload);
    void ApplyInputComment(const std::vector<uint8_t>& payload);
    void ApplyFileRequest(const std::vector<uint8_t>& payload);
    void CompleteWaypoint(const StoredWaypoint& waypoint);
    void QueueWaypointDownload(const std::vector<StoredWaypoint>& waypoints, bool continuation);
    void PumpOutbox();
    void SendOutputVersion();
    void SendTransferAck(uint16_t id, uint16_t checksum);
    void SendTransferComplete(uint8_t status);
    void SendTransferError(uint8_t code, const std::string& text);
    void SendVerdict(uint16_t id, const std::vector<uint8_t>& payload);
    void ReleaseHeldVerdicts();
    void SendNavigation();
    void SendUnsupported();
    uint16_t SendFrame(uint16_t id, const std::vector<uint8_t>& payload);
    void Record(Violation::Kind kind, uint16_t id, const std::string& text);

    const Config config_;
    Faults faults_;
    ReportSink sink_;
    UnplugHandler unplug_;

    mutable boost::mutex mutex_;
    boost::condition_variable wake_;              // the worker's deadlines changed
    bool stopping_ = false;
    bool stalled_ = false;
    bool unplugged_ = false;
    Clock::time_point deafUntil_;

    unsigned verdictsDue_ = 0;
    std::deque<std::pair<uint16_t, std::vector<uint8_t> > > heldVerdicts_;
    bool holdingVerdicts_ = false;
    Clock::time_point releaseVerdictsAt_;

    framing::FrameReader reader_;
    std::map<uint16_t, unsigned> receivedCounts_;
    bool haveLastTaken_ = false;
    uint16_t lastTakenId_ = 0;
    uint16_t lastTakenChecksum_ = 0;
    PendingComment pendingComment_;
    uint32_t expectedPosition_ = 1;

    std::deque<OutItem> outbox_;
    bool awaitingAck_ = false;
    uint16_t awaitId_ = 0;
    uint16_t awaitChecksum_ = 0;
    unsigned sends_ = 0;
    Clock::time_point resendAt_;
    std::set<std::pair<uint16_t, uint16_t> > acknowledgeable_;
    Clock::time_point nextNavigation_;

    std::vector<StoredWaypoint> waypoints_;
    std::vector<std::pair<std::string, uint32_t> > files_;
    std::string lastNamedCommand_;
    std::vector<Violation> violations_;
    FirmwareStats stats_;

    boost::thread worker_;  // last: starts after every member above exists
};

}  // namespace sim

#endif
