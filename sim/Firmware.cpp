/*
 * Plays the receiver's side of the protocol: it rebuilds frames from the host's output reports,
 * applies requests to a waypoint and file memory, and sends frames back through the sink.
 * TakeOutputReport feeds the reader, which calls Dispatch; that acknowledges, filters repeats and
 * applies. Answers leave as verdicts through SendVerdict, or as downloads through the outbox, one
 * acknowledged item at a time. A worker thread adds navigation, resends and delayed verdicts.
 * Private methods expect mutex_ to be held, and the sink and unplug handler run under it, so
 * neither may call a public method on the same thread.
 */
#include "Firmware.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "FormattedMessage.h"

namespace sim {

using dmGantry::FormatText;
using namespace framing;

namespace {

constexpr size_t kInlineCommentLimit = 799;  // longer comments travel in chunks
constexpr double kPi = 3.141592653589793;

const char* MessageName(uint16_t id) {
    switch (id) {
    case kMsgVersion: return "Version Request";
    case kMsgTransferAck: return "Transfer Ack";
    case kMsgNamedWaypointCommand: return "Named Waypoint Command";
    case kMsgWaypointRequest: return "Waypoint Request";
    case kMsgInputWaypoint: return "Input Waypoint";
    case kMsgInputComment: return "Input Comment";
    case kMsgFileRequest: return "File Request";
    case kMsgOutputWaypoint: return "Output Waypoint";
    case kMsgOutputComment: return "Output Comment";
    case kMsgOutputFileHeader: return "Output File Header";
    default: return "unknown";
    }
}

}  // namespace

// Positions are stored in units of 1e-8 radian. A stored 82903139 is 0.82903139 radian, which
// reads back as about 47.4999997 degrees.
double StoredWaypoint::LatitudeDegrees() const { return latitude / 100000000.0 * 180.0 / kPi; }
double StoredWaypoint::LongitudeDegrees() const { return longitude / 100000000.0 * 180.0 / kPi; }
// The cast drops the fraction towards zero: 47.5 degrees is 82903139.47 units and becomes
// 82903139. Any latitude or longitude fits in 32 bits, since 180 degrees is about 314 million
// units.
int32_t StoredWaypoint::FromDegrees(double degrees) {
    return static_cast<int32_t>(static_cast<long double>(degrees) * 100000000.0L * kPi / 180.0L);
}

// The reader's callbacks capture this object, so complete frames arrive in Dispatch and framing
// errors in Record, both during TakeReport and therefore under the lock that TakeOutputReport
// holds.
Firmware::Firmware(const Config& config, ReportSink sink, UnplugHandler unplug)
    : config_(config), faults_(config.faults), sink_(std::move(sink)), unplug_(std::move(unplug)),
      reader_(config.outputReportLength,
              [this](uint16_t id, const Bytes& payload, uint16_t checksum) { Dispatch(id, payload, checksum); },
              [this](Violation::Kind kind, uint16_t id, const std::string& text) { Record(kind, id, text); }) {
    if (config_.inputReportLength < 4 || config_.outputReportLength < 4)
        throw std::invalid_argument("The report lengths must be at least four bytes.");
    if (config_.marker != 0x00 && config_.marker != 0x20)
        throw std::invalid_argument("The packet marker must be 0x00 or 0x20.");
    stalled_ = faults_.stall;
    deafUntil_ = Clock::now() + faults_.deafFor;
    nextNavigation_ = Clock::now() + config_.navigationInterval;
    // Started last, so that Run finds the deadlines set and a rejected configuration leaves no
    // thread behind. Without timers there is no navigation, no resending and no timed release of
    // held verdicts; requests are still answered on the caller's thread.
    if (config_.timers) worker_ = boost::thread([this] { Run(); });
}

Firmware::~Firmware() {
    {
        // Setting the flag under the mutex keeps it from slipping in between the worker's test of
        // stopping_ and its wait, where the wake-up would be lost.
        boost::unique_lock<boost::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) {
        // Interrupting also ends a wait inside the worker. The join has to finish before the
        // members that Run uses are destroyed.
        worker_.interrupt();
        worker_.join();
    }
}

// Each round does whatever is due, then sleeps until the nearest remaining deadline. The mutex is
// held throughout except during the wait, so a round never sees a request half applied.
void Firmware::Run() {
    try {
        boost::unique_lock<boost::mutex> lock(mutex_);
        while (!stopping_) {
            Clock::time_point now = Clock::now();
            bool navigating = config_.navigationInterval.count() > 0;
            if (navigating && now >= nextNavigation_) {
                if (!unplugged_ && !stalled_) SendNavigation();
                // Stepping from the planned time rather than from now keeps an even rhythm. After
                // a long delay the missed ticks are skipped instead of sent in a burst: with an
                // interval of 100 ms, a tick due at 1000 but handled at 1350 is followed by one at
                // 1450.
                nextNavigation_ += config_.navigationInterval;
                if (nextNavigation_ <= now) nextNavigation_ = now + config_.navigationInterval;
            }
            if (awaitingAck_ && now >= resendAt_) {
                // sends_ includes the first transmission. With maxSends at 3, the message goes out
                // at 0, 1 and 2 intervals, and at 3 intervals the receiver gives up. A stalled
                // receiver still uses up its attempts, though nothing leaves it.
                if (sends_ < config_.maxSends) {
                    if (!stalled_ && !unplugged_) {
                        SendFrame(outbox_.front().id, outbox_.front().payload);
                        ++stats_.downloadResends;
                    }
                    ++sends_;
                    resendAt_ = now + config_.resendInterval;
                } else {
                    Record(Violation::MissingAck, outbox_.front().id,
                           FormatText("The %s message was sent %u times without an acknowledgement.",
                                         MessageName(outbox_.front().id), sends_));
                    // Giving up discards the rest of the download as well, including its closing
                    // Transfer Complete, so the host gets no verdict for it.
                    outbox_.clear();
                    awaitingAck_ = false;
                }
            }
            // Only a positive delay is released by the clock. With a delay of zero, a held verdict
            // waits in SendVerdict for the next one.
            bool releasing = holdingVerdicts_ && faults_.heldVerdictDelay.count() > 0;
            if (releasing && now >= releaseVerdictsAt_) {
                ReleaseHeldVerdicts();
                releasing = false;
            }
            bool haveDeadline = navigating || awaitingAck_ || releasing;
            // With no deadline the worker sleeps until notified, so code that creates one must
            // call notify, as PumpOutbox, SendVerdict and SetFaults do.
            if (!haveDeadline) {
                wake_.wait(lock);
                continue;
            }
            Clock::time_point deadline = Clock::time_point::max();
            if (navigating) deadline = nextNavigation_;
            if (awaitingAck_ && resendAt_ < deadline) deadline = resendAt_;
            if (releasing && releaseVerdictsAt_ < deadline) deadline = releaseVerdictsAt_;
            wake_.wait_until(lock, deadline);
        }
    } catch (const boost::thread_interrupted&) {
    } catch (const std::exception& e) {
        // The worker never throws out of its thread; a failing sink only stops the timers.
        (void)e;
    }
}

// ApplyRequest judges a request by whether this list grew, so a rule broken inside an Apply method
// must be recorded here to count as broken.
void Firmware::Record(Violation::Kind kind, uint16_t id, const std::string& text) {
    violations_.push_back(Violation{kind, id, text});
}

// The report is counted even when it is then ignored. What arrives while the receiver is
// unplugged, stalled or deaf is lost, not kept for later, so the host has to send it again.
void Firmware::TakeOutputReport(const uint8_t* report, size_t length) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    ++stats_.reportsTaken;
    if (unplugged_ || stalled_ || Clock::now() < deafUntil_) return;
    reader_.TakeReport(report, length);
}

// Dispatch counts the message before asking, so occurrence 1 means the first one, and 0 is read
// the same way. The counts run from construction and SetFaults does not restart them: after two
// Input Waypoints, a newly set trigger needs occurrence 3 to catch the next.
bool Firmware::Triggered(const Trigger& trigger, uint16_t id) const {
    if (trigger.messageId == 0 || trigger.messageId != id) return false;
    auto it = receivedCounts_.find(id);
    return it != receivedCounts_.end() && it->second == std::max(1u, trigger.occurrence);
}

void Firmware::Dispatch(uint16_t id, const std::vector<uint8_t>& payload, uint16_t checksum) {
    ++stats_.framesTaken;
    ++receivedCounts_[id];
    // Both triggers come before any acknowledgement or change to memory, so the message that sets
    // one off is neither answered nor applied.
    if (Triggered(faults_.unplugAfter, id)) {
        unplugged_ = true;
        outbox_.clear();
        awaitingAck_ = false;
        if (unplug_) unplug_();
        return;
    }
    if (Triggered(faults_.stallAfter, id)) {
        stalled_ = true;
        return;
    }

    switch (id) {
    case kMsgVersion:
        ++stats_.versionRequests;
        if (!payload.empty())
            Record(Violation::PayloadLength, id,
                   FormatText("A Version Request carried a payload of %zu bytes; it has none.", payload.size()));
        // Version Requests skip the acknowledgement and the check for repeats below: each one
        // heard gets its own full reply.
        if (!faults_.neverAnswer) SendOutputVersion();
        return;
    case kMsgTransferAck:
        HandleAck(payload);
        return;
    case kMsgNamedWaypointCommand:
    case kMsgWaypointRequest:
    case kMsgInputWaypoint:
    case kMsgInputComment:
    case kMsgFileRequest:
        break;
    default:
        Record(Violation::UnknownMessage, id,
               FormatText("A frame with id 0x%04x arrived, which this receiver does not know.", id));
        return;
    }

    // Leaving before the request is remembered means that the same request, sent again once the
    // fault is lifted, is applied as new.
    if (faults_.neverAnswer) return;
    const bool acknowledge = !faults_.dropAcks;
    // Applying a request can send its verdict at once, so the acknowledgement has to go first to
    // reach the host first. The acksAfterAnswers fault reverses exactly this order.
    if (acknowledge && !faults_.acksAfterAnswers) SendTransferAck(id, checksum);
    // A repeat is acknowledged again but not applied, so it brings no second verdict. If
    // acknowledgements are dropped and the host sends W1 three times, one is applied and two are
    // counted as resent. Only the latest request is remembered: A, A applies once, but A, B, A
    // applies A twice.
    if (haveLastTaken_ && id == lastTakenId_ && checksum == lastTakenChecksum_) {
        // The host did not see our acknowledgement in time and sent the same request again.
        ++stats_.resentRequests;
    } else {
        haveLastTaken_ = true;
        lastTakenId_ = id;
        lastTakenChecksum_ = checksum;
        if (ApplyRequest(id, payload)) ++stats_.requestsApplied;
    }
    if (acknowledge && faults_.acksAfterAnswers) SendTransferAck(id, checksum);
}

void Firmware::HandleAck(const std::vector<uint8_t>& payload) {
    ++stats_.acksReceived;
    if (payload.size() != transfer_ack::kSize) {
        Record(Violation::PayloadLength, kMsgTransferAck,
               FormatText("A Transfer Ack carried %zu bytes instead of 4.", payload.size()));
        return;
    }
    uint16_t id = GetU16(payload.data() + transfer_ack::kMessageId);
    uint16_t checksum = GetU16(payload.data() + transfer_ack::kChecksum);
    // Only an acknowledgement of the message in flight moves the download on: that message was
    // kept at the front of the outbox for resending, and can now make way for the next.
    if (awaitingAck_ && id == awaitId_ && checksum == awaitChecksum_) {
        awaitingAck_ = false;
        outbox_.pop_front();
        PumpOutbox();
        return;
    }
    // Holds the id and checksum of what was sent for acknowledgement, Version replies included. A
    // resent message may be acknowledged twice, and the second copy must not count as a violation.
    if (acknowledgeable_.count(std::make_pair(id, checksum))) return;  // a late duplicate
    Record(Violation::UnexpectedAck, id,
           FormatText("A Transfer Ack named id 0x%04x with checksum 0x%04x, which this receiver never sent.",
                         id, checksum));
}

// True means that no rule was broken, not that the host got its wish: a waypoint refused with a
// Transfer Error still counts as applied.
bool Firmware::ApplyRequest(uint16_t id, const std::vector<uint8_t>& payload) {
    size_t before = violations_.size();
    switch (id) {
    case kMsgNamedWaypointCommand: ApplyNamedCommand(payload); break;
    case kMsgWaypointRequest: ApplyWaypointRequest(payload); break;
    case kMsgInputWaypoint: ApplyInputWaypoint(payload); break;
    case kMsgInputComment: ApplyInputComment(payload); break;
    case kMsgFileRequest: ApplyFileRequest(payload); break;
    default: return false;
    }
    return violations_.size() == before;
}

void Firmware::ApplyNamedCommand(const std::vector<uint8_t>& p) {
    namespace nc = named_command;
    if (p.size() != nc::kSize) {
        Record(Violation::PayloadLength, kMsgNamedWaypointCommand,
               FormatText("A Named Waypoint Command carried %zu bytes instead of 67.", p.size()));
        return;
    }
    std::string name = TextField(p.data() + nc::kName, nc::kNameWidth);
    // The flag must agree with the name: 0 needs an empty name and 1 a non-empty one. The loop
    // then checks that everything after the name is zero, its terminator included.
    bool bad = p[nc::kZero] != 0 || p[nc::kFiller] != 0 || p[nc::kHasName] > 1 ||
               (p[nc::kHasName] == 0) != name.empty();
    for (size_t i = nc::kName + name.size(); i < nc::kSize && !bad; ++i) bad = p[i] != 0;
    if (bad) {
        Record(Violation::FieldValue, kMsgNamedWaypointCommand,
               "A Named Waypoint Command had inconsistent flag, filler or name bytes.");
        return;
    }
    lastNamedCommand_ = name;
}

void Firmware::ApplyWaypointRequest(const std::vector<uint8_t>& p) {
    namespace wr = waypoint_request;
    // The request for all waypoints has one exact size. The named form needs at least one
    // character and a terminator, which is the 2 added here; sizes in between fit neither.
    if (p.size() < wr::kAllSize || (p.size() > wr::kAllSize && p.size() < wr::kName + 2)) {
        Record(Violation::PayloadLength, kMsgWaypointRequest,
               FormatText("A Waypoint Request carried %zu bytes, which fits neither of its forms.", p.size()));
        return;
    }
    bool named = p.size() > wr::kAllSize;
    bool bad = p[wr::kSelector] != (named ? 1 : 0) ||
               (p[wr::kContinuation] != 0 && p[wr::kContinuation] != wr::kContinuationAsked);
    for (size_t i = wr::kFiller; i < wr::kFillerEnd; ++i) bad = bad || p[i] != 0;
    std::string name;
    if (named) {
        // The length byte counts the terminator, so "Mill" is announced as 5. Comparing the
        // decoded name with the field length then catches a zero byte in the middle.
        bad = bad || p[wr::kNameLength] != p.size() - wr::kName || p.back() != 0;
        name = TextField(p.data() + wr::kName, p.size() - wr::kName);
        bad = bad || name.size() != p.size() - wr::kName - 1;
    } else {
        bad = bad || p[wr::kNameLength] != 0;
    }
    if (bad) {
        Record(Violation::FieldValue, kMsgWaypointRequest,
               "A Waypoint Request had inconsistent selector, flag, filler or name bytes.");
        return;
    }
    std::vector<StoredWaypoint> selected;
    for (const StoredWaypoint& w : waypoints_)
        if (!named || w.label == name) selected.push_back(w);
    // Only a named request can fail for want of a match. Asking for all waypoints of an empty
    // memory goes on and yields just the closing Transfer Complete.
    if (named && selected.empty()) {
        SendTransferError(kErrorNotFound,
                          FormatText("The receiver has no waypoint named \"%s\".", name.c_str()));
        return;
    }
    QueueWaypointDownload(selected, p[wr::kContinuation] == wr::kContinuationAsked);
}

// Queues one Output Waypoint per entry, numbered from 1, and a closing Transfer Complete. A
// comment over 799 bytes follows in chunks if the host asked for continuation; otherwise it is cut
// to its first 799 bytes.
void Firmware::QueueWaypointDownload(const std::vector<StoredWaypoint>& waypoints, bool continuation) {
    uint32_t total = static_cast<uint32_t>(waypoints.size());
    uint32_t position = 0;
    for (const StoredWaypoint& w : waypoints) {
        ++position;
        bool chunked = continuation && w.comment.size() > kInlineCommentLimit;
        std::string inlineComment = w.comment.substr(0, kInlineCommentLimit);
        std::vector<uint8_t> p;
        PutU32(p, total);
        PutU32(p, position);
        p.push_back(w.time.yearSince1900);
        p.push_back(w.time.month);
        p.push_back(w.time.day);
        p.push_back(w.time.hour);
        p.push_back(w.time.minute);
        p.push_back(w.time.second);
        PutU32(p, static_cast<uint32_t>(w.latitude));
        PutU32(p, static_cast<uint32_t>(w.longitude));
        PutU32(p, static_cast<uint32_t>(w.elevation));
        p.push_back(w.colour);
        p.push_back(w.symbol);
        PutCountedText(p, w.label);
        if (chunked) {
            PutU16(p, 0);  // the comment follows in Output Comment messages
        } else {
            PutU16(p, static_cast<uint16_t>(inlineComment.size() + 1));
            p.insert(p.end(), inlineComment.begin(), inlineComment.end());
            p.push_back(0);
        }
        outbox_.push_back(OutItem{kMsgOutputWaypoint, p, true});
        if (!chunked) continue;
        // Rounds up: a comment of 1600 bytes gives (1600 + 798) / 799 = 3 chunks of 799, 799 and 2
        // bytes. The chunk numbers sent here start at 0, whereas those taken by ApplyInputComment
        // start at 1.
        size_t chunks = (w.comment.size() + kInlineCommentLimit - 1) / kInlineCommentLimit;
        for (size_t k = 0; k < chunks; ++k) {
            std::string piece = w.comment.substr(k * kInlineCommentLimit, kInlineCommentLimit);
            std::vector<uint8_t> c;
            PutU16(c, static_cast<uint16_t>(k));  // 0 replaces the comment, later chunks append
            PutU16(c, static_cast<uint16_t>(chunks));
            PutCountedText(c, w.label);
            PutU16(c, static_cast<uint16_t>(piece.size() + 1));
            c.insert(c.end(), piece.begin(), piece.end());
            c.push_back(0);
            outbox_.push_back(OutItem{kMsgOutputComment, c, true});
        }
    }
    outbox_.push_back(OutItem{kMsgTransferComplete, std::vector<uint8_t>(1, 1), false});
    PumpOutbox();
}

// Sends until a message needs an acknowledgement, which then blocks the rest until HandleAck
// removes it or Run gives up. A download requested meanwhile simply queues behind.
void Firmware::PumpOutbox() {
    while (!outbox_.empty() && !awaitingAck_) {
        const OutItem& item = outbox_.front();
        if (!item.awaitAck) {
            // A download's closing Transfer Complete is a verdict like any other: held back,
            // dropped or queued with them.
            if (item.id == kMsgTransferComplete)
                SendVerdict(item.id, item.payload);
            else
                SendFrame(item.id, item.payload);
            outbox_.pop_front();
            continue;
        }
        uint16_t checksum = SendFrame(item.id, item.payload);
        acknowledgeable_.insert(std::make_pair(item.id, checksum));
        awaitingAck_ = true;
        awaitId_ = item.id;
        awaitChecksum_ = checksum;
        sends_ = 1;
        resendAt_ = Clock::now() + config_.resendInterval;
        // The worker may be sleeping without a deadline and would otherwise miss the resend time
        // just set.
        wake_.notify_all();
    }
}

// Works in two stages. A payload whose lengths do not add up is recorded and dropped without a
// verdict; once the layout holds, wrong field values are recorded but the waypoint goes on to be
// stored or refused.
void Firmware::ApplyInputWaypoint(const std::vector<uint8_t>& p) {
    const uint16_t id = kMsgInputWaypoint;
    namespace wp = waypoint;
    // The first test guarantees that the label length can be read, the second that the comment
    // length behind the label can. The label length includes the terminator: "W1" gives 3, an
    // empty label 1, and 0 is malformed.
    if (p.size() < wp::kLabel + 3 || p.size() < wp::kLabel + p[wp::kLabelLength] + 2u ||
        p[wp::kLabelLength] == 0) {
        Record(Violation::PayloadLength, id,
               FormatText("An Input Waypoint of %zu bytes was too short for its label and comment length.",
                             p.size()));
        return;
    }
    size_t labelField = p[wp::kLabelLength];  // label bytes + terminator
    size_t lengthAt = wp::kLabel + labelField;
    uint16_t commentField = GetU16(p.data() + lengthAt);
    // The field counts the terminator, so a comment of 799 bytes announces 800 and still travels
    // inline, while 801 means chunks. 0xFFFF also means chunks, with the total length left open.
    bool chunked = commentField == 0xFFFF || commentField > kInlineCommentLimit + 1;
    size_t commentAt = lengthAt + 2;
    bool sound;
    if (commentField == 0)
        sound = false;
    else if (!chunked)
        sound = p.size() == commentAt + commentField;
    else  // the comment follows in chunks: at most its lone terminator is here
        sound = p.size() == commentAt || (p.size() == commentAt + 1 && p.back() == 0);
    if (!sound) {
        Record(Violation::PayloadLength, id,
               FormatText("An Input Waypoint of %zu bytes did not match its label length %zu and comment "
                             "length field %u.",
                             p.size(), labelField, commentField));
        return;
    }

    StoredWaypoint w;
    uint32_t total = GetU32(p.data() + wp::kTotal);
    uint32_t position = GetU32(p.data() + wp::kPosition);
    w.time.yearSince1900 = p[wp::kYear];
    w.time.month = p[wp::kMonth];
    w.time.day = p[wp::kDay];
    w.time.hour = p[wp::kHour];
    w.time.minute = p[wp::kMinute];
    w.time.second = p[wp::kSecond];
    w.latitude = static_cast<int32_t>(GetU32(p.data() + wp::kLatitude));
    w.longitude = static_cast<int32_t>(GetU32(p.data() + wp::kLongitude));
    w.elevation = static_cast<int32_t>(GetU32(p.data() + wp::kElevation));
    w.colour = p[wp::kColour];
    w.symbol = p[wp::kSymbol];
    w.label = TextField(p.data() + wp::kLabel, labelField);
    if (w.label.size() != labelField - 1 || p[wp::kLabel + labelField - 1] != 0)
        Record(Violation::FieldValue, id, "An Input Waypoint's label did not end exactly at its terminator.");
    if (!chunked) {
        w.comment = TextField(p.data() + lengthAt + 2, commentField);
        if (w.comment.size() != commentField - 1u || p.back() != 0)
            Record(Violation::FieldValue, id,
                   "An Input Waypoint's comment did not end exactly at its terminator.");
    }
    // Positions must rise by one, but position 1 is accepted at any time as the start of a new
    // batch. After 3 of 3 the next one due is 1 again.
    if (total == 0 || position == 0 || position > total)
        Record(Violation::FieldValue, id,
               FormatText("An Input Waypoint claimed position %u of %u.", position, total));
    else if (position != expectedPosition_ && position != 1)
        Record(Violation::FieldValue, id,
               FormatText("An Input Waypoint claimed position %u where position %u was due.", position,
                             expectedPosition_));
    expectedPosition_ = position >= total ? 1 : position + 1;
    const WaypointTime& t = w.time;
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 || t.second > 59)
        Record(Violation::FieldValue, id,
               FormatText("An Input Waypoint carried the impossible time %02u-%02u %02u:%02u:%02u.", t.month,
                             t.day, t.hour, t.minute, t.second));
    // Widened to 64 bits before abs, because the lowest 32-bit value has no positive counterpart.
    // The limits are a quarter and a half turn in 1e-8 radian, rounded up.
    if (std::abs(static_cast<int64_t>(w.latitude)) > 157079633 ||
        std::abs(static_cast<int64_t>(w.longitude)) > 314159266)
        Record(Violation::FieldValue, id,
               FormatText("An Input Waypoint carried the impossible position %d, %d (1e-8 radian).", w.latitude,
                             w.longitude));

    // One waypoint at a time can wait for its comment. A new one pushes out the unfinished one,
    // which is neither stored nor given a verdict.
    if (pendingComment_.active) {
        Record(Violation::CommentChunk, id,
               FormatText("Waypoint \"%s\" was abandoned after %u of its comment chunks.",
                             pendingComment_.waypoint.label.c_str(), pendingComment_.nextChunk - 1));
        pendingComment_ = PendingComment();
    }
    if (!chunked) {
        CompleteWaypoint(w);
        return;
    }
    // No verdict goes out yet: the waypoint waits here until ApplyInputComment has taken its last
    // chunk. An announced length of 801 becomes 800 expected bytes, without the terminator.
    pendingComment_.active = true;
    pendingComment_.waypoint = w;
    pendingComment_.lengthKnown = commentField != 0xFFFF;
    pendingComment_.expectedLength = pendingComment_.lengthKnown ? commentField - 1u : 0;
}

// Appends one chunk to the waiting waypoint and completes it with the last. Layout and terminators
// are checked first, and a chunk failing there leaves the waiting waypoint as it was, so a
// corrected chunk can still follow.
void Firmware::ApplyInputComment(const std::vector<uint8_t>& p) {
    const uint16_t id = kMsgInputComment;
    namespace cm = comment;
    if (p.size() < cm::kLabel + 4 || p[cm::kLabelLength] == 0 ||
        p.size() < cm::kLabel + p[cm::kLabelLength] + 2u) {
        Record(Violation::PayloadLength, id,
               FormatText("An Input Comment of %zu bytes was too short for its label.", p.size()));
        return;
    }
    unsigned chunk = GetU16(p.data() + cm::kChunk);
    unsigned count = GetU16(p.data() + cm::kChunkCount);
    size_t labelField = p[cm::kLabelLength];
    std::string label = TextField(p.data() + cm::kLabel, labelField);
    size_t lengthAt = cm::kLabel + labelField;
    size_t textField = GetU16(p.data() + lengthAt);
    if (textField == 0 || p.size() != lengthAt + 2 + textField) {
        Record(Violation::PayloadLength, id,
               FormatText("An Input Comment of %zu bytes did not match its label length %zu and text length "
                             "field %zu.",
                             p.size(), labelField, textField));
        return;
    }
    std::string text = TextField(p.data() + lengthAt + 2, textField);
    if (label.size() != labelField - 1 || text.size() != textField - 1 || p.back() != 0) {
        Record(Violation::FieldValue, id, "An Input Comment's label or text did not end exactly at its terminator.");
        return;
    }
    PendingComment& pc = pendingComment_;
    if (!pc.active) {
        Record(Violation::CommentChunk, id,
               FormatText("Comment chunk %u of %u arrived for \"%s\", but no waypoint was waiting for its comment.",
                             chunk, count, label.c_str()));
        return;
    }
    // A chunk for another label is ignored and the waiting waypoint kept; a chunk out of sequence,
    // below, discards the waypoint without a verdict.
    if (label != pc.waypoint.label) {
        Record(Violation::CommentChunk, id,
               FormatText("A comment chunk for \"%s\" arrived while waypoint \"%s\" was waiting for its comment.",
                             label.c_str(), pc.waypoint.label.c_str()));
        return;
    }
    // Chunks count from 1, and the first one fixes the total. After chunk 1 of 3, only 2 of 3 is
    // accepted: 3 of 3 or 2 of 4 ends the transfer.
    if (chunk != pc.nextChunk || count == 0 || chunk > count || (pc.nextChunk > 1 && count != pc.chunkCount)) {
        Record(Violation::CommentChunk, id,
               FormatText("Comment chunk %u of %u for \"%s\" arrived where chunk %u%s was due.", chunk, count,
                             label.c_str(), pc.nextChunk,
                             pc.nextChunk > 1 ? FormatText(" of %u", pc.chunkCount).c_str() : ""));
        pc = PendingComment();
        return;
    }
    pc.chunkCount = count;
    pc.waypoint.comment += text;
    ++pc.nextChunk;
    if (chunk < count) return;
    // Copied because pc refers to pendingComment_, which is cleared before the waypoint is
    // completed. A total length that differs from the announced one is recorded, yet the waypoint
    // is still completed.
    StoredWaypoint w = pc.waypoint;
    if (pc.lengthKnown && w.comment.size() != pc.expectedLength)
        Record(Violation::CommentChunk, id,
               FormatText("The comment of \"%s\" was announced with %zu bytes but its chunks carried %zu.",
                             w.label.c_str(), pc.expectedLength, w.comment.size()));
    pc = PendingComment();
    CompleteWaypoint(w);
}

void Firmware::ApplyFileRequest(const std::vector<uint8_t>& p) {
    namespace fr = file_request;
    if (p.size() < fr::kPath || p.size() != fr::kPath + p[fr::kPathLength]) {
        Record(Violation::PayloadLength, kMsgFileRequest,
               FormatText("A File Request of %zu bytes did not match its path length.", p.size()));
        return;
    }
    if (p[fr::kKind] != fr::kFileKind) {
        Record(Violation::FieldValue, kMsgFileRequest,
               FormatText("A File Request started with %u instead of %u.", p[fr::kKind], fr::kFileKind));
        return;
    }
    std::string path(reinterpret_cast<const char*>(p.data() + fr::kPath), p[fr::kPathLength]);
    uint16_t number = 0;
    uint32_t size = 0;
    // File numbers are positions in the list counted from 1, so 0 can mean not found. The loop
    // does not stop at a match: if a path was added twice, the later entry counts. An unknown path
    // is answered with a header of zeros around the path, not with a Transfer Error.
    for (size_t i = 0; i < files_.size(); ++i) {
        if (files_[i].first == path) {
            number = static_cast<uint16_t>(i + 1);
            size = files_[i].second;
        }
    }
    std::vector<uint8_t> h;
    PutU16(h, number ? 1 : 0);
    PutU16(h, number);
    PutCountedText(h, path);
    PutU32(h, size);
    outbox_.push_back(OutItem{kMsgOutputFileHeader, h, true});
    PumpOutbox();
}

// Every way through sends exactly one verdict, which is what lets the host pair verdicts with
// waypoints by order. The forced error comes first and leaves the memory untouched.
void Firmware::CompleteWaypoint(const StoredWaypoint& w) {
    if (faults_.transferErrorCode != 0) {
        SendTransferError(faults_.transferErrorCode, faults_.transferErrorText);
        return;
    }
    if (w.label.size() > config_.maxLabelLength || config_.refusedLabels.count(w.label)) {
        SendTransferError(kErrorLabelRefused,
                          FormatText("The receiver refuses the waypoint label \"%s\".", w.label.c_str()));
        return;
    }
    auto same = std::find_if(waypoints_.begin(), waypoints_.end(),
                             [&](const StoredWaypoint& s) { return s.label == w.label; });
    // Looking for the same label before checking the capacity means that a full memory still
    // accepts a new version of a waypoint it already holds.
    if (same != waypoints_.end()) {
        *same = w;  // a waypoint of the same name is replaced, as the receiver's menus do
    } else if (waypoints_.size() >= config_.capacity) {
        SendTransferError(kErrorMemoryFull, "The receiver's waypoint memory is full.");
        return;
    } else {
        waypoints_.push_back(w);
    }
    SendTransferComplete(1);
}

void Firmware::SendOutputVersion() {
    if (faults_.sendUnsupported) SendUnsupported();
    const Identity& id = config_.identity;
    std::vector<uint8_t> p;
    p.insert(p.end(), version::kLead, 0);
    PutText(p, id.manufacturer, version::kTextWidth);
    PutText(p, id.modelName, version::kTextWidth);
    PutText(p, id.firmwareVersion, version::kTextWidth);
    PutText(p, id.fourth, version::kFourthWidth);
    PutText(p, id.serial, version::kSerialWidth);
    p.insert(p.end(), version::kTail, 0);
    uint16_t checksum = SendFrame(kMsgVersion, p);
    // The reply bypasses the outbox, so it is not resent if the host stays silent; it is noted
    // only so that an acknowledgement of it is recognised.
    acknowledgeable_.insert(std::make_pair(static_cast<uint16_t>(kMsgVersion), checksum));
}

// Echoes the id and checksum of the request, by which the host can tell which of its messages was
// heard.
void Firmware::SendTransferAck(uint16_t id, uint16_t checksum) {
    if (faults_.sendUnsupported) SendUnsupported();
    std::vector<uint8_t> p;
    PutU16(p, id);
    PutU16(p, checksum);
    SendFrame(kMsgTransferAck, p);
    ++stats_.acksSent;
}

void Firmware::SendTransferComplete(uint8_t status) { SendVerdict(kMsgTransferComplete, std::vector<uint8_t>(1, status)); }

void Firmware::SendTransferError(uint8_t code, const std::string& text) {
    std::vector<uint8_t> p;
    p.push_back(code);
    PutText(p, text, transfer_error::kSize - 1);
    SendVerdict(kMsgTransferError, p);
}

// Transfer Complete and Transfer Error both pass through here and are numbered from 1 since the
// last SetFaults; a fault number of 0 switches that fault off. A verdict to be dropped still uses
// up its number, so with dropVerdict at 1 the second verdict goes out as number 2.
void Firmware::SendVerdict(uint16_t id, const std::vector<uint8_t>& payload) {
    ++verdictsDue_;
    if (faults_.dropVerdict != 0 && verdictsDue_ == faults_.dropVerdict) return;
    if (faults_.holdVerdict != 0 && verdictsDue_ == faults_.holdVerdict) {
        heldVerdicts_.push_back(std::make_pair(id, payload));
        holdingVerdicts_ = true;
        releaseVerdictsAt_ = Clock::now() + faults_.heldVerdictDelay;
        wake_.notify_all();
        return;
    }
    // With no delay, the next verdict releases the held one. Holding the first of three,
    // overtaking gives 2, 1, 3. Without overtaking, 1 leaves when 2 is due and 2 when 3 is due, so
    // the newest is always still waiting.
    if (holdingVerdicts_ && faults_.heldVerdictDelay.count() == 0) {
        if (faults_.verdictsOvertakeHeld) {
            // The two swap places.
            SendFrame(id, payload);
            ReleaseHeldVerdicts();
            return;
        }
        // A line one verdict long: each goes out when the next is due, which takes its place.
        ReleaseHeldVerdicts();
        heldVerdicts_.push_back(std::make_pair(id, payload));
        holdingVerdicts_ = true;
        return;
    }
    // With a delay, later verdicts join the queue and keep their order until the worker releases
    // them; if overtaking is set, they are sent at once below.
    if (holdingVerdicts_ && !faults_.verdictsOvertakeHeld) {
        heldVerdicts_.push_back(std::make_pair(id, payload));
        return;
    }
    SendFrame(id, payload);
}

// Sends through SendFrame rather than SendVerdict, so that released verdicts are not numbered,
// dropped or held a second time. The queue is emptied and the flag cleared before the first one
// leaves.
void Firmware::ReleaseHeldVerdicts() {
    holdingVerdicts_ = false;
    std::deque<std::pair<uint16_t, std::vector<uint8_t> > > held;
    held.swap(heldVerdicts_);
    for (const auto& verdict : held) SendFrame(verdict.first, verdict.second);
}

void Firmware::SendNavigation() {
    std::time_t now = std::time(nullptr);
    std::tm utc;
    gmtime_r(&now, &utc);
    std::vector<uint8_t> p;
    // The C library counts years from 1900, as the message does, so 2009 is sent as 109. Its
    // months start at 0, hence the 1 added to the next byte.
    p.push_back(static_cast<uint8_t>(utc.tm_year));
    p.push_back(static_cast<uint8_t>(utc.tm_mon + 1));
    p.push_back(static_cast<uint8_t>(utc.tm_mday));
    p.push_back(static_cast<uint8_t>(utc.tm_hour));
    p.push_back(static_cast<uint8_t>(utc.tm_min));
    p.push_back(static_cast<uint8_t>(utc.tm_sec));
    p.push_back(3);  // fix: 3D
    p.push_back(8);  // satellites in use
    PutU32(p, static_cast<uint32_t>(StoredWaypoint::FromDegrees(config_.latitudeDegrees)));
    PutU32(p, static_cast<uint32_t>(StoredWaypoint::FromDegrees(config_.longitudeDegrees)));
    PutU32(p, static_cast<uint32_t>(config_.elevation));
    PutU32(p, 0);  // ground speed, cm/s
    SendFrame(kMsgNavigation, p);
    ++stats_.navigationSent;
}

// Puts a track point message in front of a Version reply or a Transfer Ack, so the host must get
// past a message it did not ask for to find its answer.
void Firmware::SendUnsupported() {
    std::vector<uint8_t> p;
    PutU32(p, static_cast<uint32_t>(StoredWaypoint::FromDegrees(config_.latitudeDegrees)));
    PutU32(p, static_cast<uint32_t>(StoredWaypoint::FromDegrees(config_.longitudeDegrees)));
    PutU32(p, static_cast<uint32_t>(config_.elevation));
    SendFrame(kMsgOutputTrackPoint, p);
}

uint16_t Firmware::SendFrame(uint16_t id, const std::vector<uint8_t>& payload) {
    // Navigation is left out because it is sent by the clock and would use up the count
    // unpredictably. With a count of 2, the next two other frames are damaged, resends included.
    const bool corrupt = id != kMsgNavigation && faults_.corruptChecksums > 0;
    if (corrupt && faults_.corruptChecksums != Faults::kAlways) --faults_.corruptChecksums;
    uint16_t checksum = 0;
    const Bytes frame = EncodeFrame(id, payload, corrupt, checksum);
    // The checksum is returned even if nothing was sent, so PumpOutbox still waits for an
    // acknowledgement and Run in time records it as missing.
    if (unplugged_ || stalled_ || !sink_) return checksum;
    ForEachInputReport(frame, config_.inputReportLength, config_.marker, faults_.maxFrameBytesPerReport, sink_);
    return checksum;
}

// Forgets what belongs to the conversation: a partly read frame, an unfinished comment, the outbox
// and the last request, so that the same request is applied afresh. Stored waypoints, files,
// faults, held verdicts and the sent checksums remain, so a late acknowledgement from before the
// reset is still recognised.
void Firmware::ResetLink() {
    boost::unique_lock<boost::mutex> lock(mutex_);
    reader_.Reset();
    pendingComment_ = PendingComment();
    outbox_.clear();
    awaitingAck_ = false;
    haveLastTaken_ = false;
    expectedPosition_ = 1;
}

// Restarts the verdict numbering, so dropVerdict 1 means the next verdict, and measures deafness
// from now. Verdicts already held stay queued; the wake-up makes the worker work out its deadlines
// again under the new delay.
void Firmware::SetFaults(const Faults& faults) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    faults_ = faults;
    stalled_ = faults.stall;
    deafUntil_ = Clock::now() + faults.deafFor;
    verdictsDue_ = 0;
    wake_.notify_all();
}

// Holds until the next SetFaults, which overwrites it. While stalled, incoming reports are
// discarded and outgoing frames suppressed, but the memory is kept.
void Firmware::SetStalled(bool stalled) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    stalled_ = stalled;
}

bool Firmware::IsStalled() const {
    boost::unique_lock<boost::mutex> lock(mutex_);
    return stalled_;
}

// Returns a copy made under the lock, so a test can go through it while transfers continue; it
// does not follow later changes.
std::vector<StoredWaypoint> Firmware::Waypoints() const {
    boost::unique_lock<boost::mutex> lock(mutex_);
    return waypoints_;
}

// Fills the memory directly, past the refused labels, the capacity and the verdicts that a
// transfer would meet. Labels stay unique here too, because an equal one is replaced.
void Firmware::StoreWaypoint(const StoredWaypoint& waypoint) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    auto same = std::find_if(waypoints_.begin(), waypoints_.end(),
                             [&](const StoredWaypoint& s) { return s.label == waypoint.label; });
    if (same != waypoints_.end())
        *same = waypoint;
    else
        waypoints_.push_back(waypoint);
}

// The order of the calls decides the file numbers: the first file added is reported as number 1.
void Firmware::AddFile(const std::string& path, uint32_t size) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    files_.push_back(std::make_pair(path, size));
}

std::string Firmware::LastNamedCommand() const {
    boost::unique_lock<boost::mutex> lock(mutex_);
    return lastNamedCommand_;
}

std::vector<Violation> Firmware::Violations() const {
    boost::unique_lock<boost::mutex> lock(mutex_);
    return violations_;
}

void Firmware::ClearViolations() {
    boost::unique_lock<boost::mutex> lock(mutex_);
    violations_.clear();
}

FirmwareStats Firmware::Stats() const {
    boost::unique_lock<boost::mutex> lock(mutex_);
    return stats_;
}

}  // namespace sim
