#include "Firmware.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "Checksum.h"
#include "FormattedMessage.h"

namespace sim {

using dmGantry::FormatText;

namespace {

constexpr uint16_t kPreamble = 0xFEDB;
constexpr uint16_t kTrailer = 0xBCAD;
constexpr size_t kHeaderSize = 8;
constexpr size_t kFrameOverhead = 12;
constexpr size_t kInlineCommentLimit = 799;  // longer comments travel in chunks
constexpr size_t kTransferErrorPayload = 129;
constexpr double kPi = 3.141592653589793;

uint16_t GetU16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }
uint32_t GetU32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
           (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}
void PutU16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}
void PutU32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
// A fixed-width text field: cut to the width, zero-padded.
void PutText(std::vector<uint8_t>& out, const std::string& text, size_t width) {
    size_t n = std::min(text.size(), width);
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
    out.insert(out.end(), width - n, 0);
}
// A length byte (bytes + 1), the bytes and their terminator.
void PutCountedText(std::vector<uint8_t>& out, const std::string& text) {
    out.push_back(static_cast<uint8_t>(text.size() + 1));
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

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

// Text up to the first zero byte.
std::string TextField(const uint8_t* at, size_t length) {
    size_t n = 0;
    while (n < length && at[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(at), n);
}

}  // namespace

double StoredWaypoint::LatitudeDegrees() const { return latitude / 100000000.0 * 180.0 / kPi; }
double StoredWaypoint::LongitudeDegrees() const { return longitude / 100000000.0 * 180.0 / kPi; }
int32_t StoredWaypoint::FromDegrees(double degrees) {
    return static_cast<int32_t>(static_cast<long double>(degrees) * 100000000.0L * kPi / 180.0L);
}

const char* ViolationKindName(Violation::Kind kind) {
    switch (kind) {
    case Violation::ReportLength: return "report length";
    case Violation::ReportId: return "report id";
    case Violation::PacketMarker: return "packet marker";
    case Violation::PacketCount: return "packet count";
    case Violation::Preamble: return "preamble";
    case Violation::HeaderChecksum: return "header checksum";
    case Violation::SizeField: return "size field";
    case Violation::PayloadChecksum: return "payload checksum";
    case Violation::Trailer: return "trailer";
    case Violation::UnknownMessage: return "unknown message";
    case Violation::PayloadLength: return "payload length";
    case Violation::FieldValue: return "field value";
    case Violation::CommentChunk: return "comment chunk";
    case Violation::UnexpectedAck: return "unexpected acknowledgement";
    case Violation::MissingAck: return "missing acknowledgement";
    }
    return "unknown";
}

Firmware::Firmware(const Config& config, ReportSink sink, UnplugHandler unplug)
    : config_(config), faults_(config.faults), sink_(std::move(sink)), unplug_(std::move(unplug)) {
    if (config_.inputReportLength < 4 || config_.outputReportLength < 4)
        throw std::invalid_argument("The report lengths must be at least four bytes.");
    if (config_.marker != 0x00 && config_.marker != 0x20)
        throw std::invalid_argument("The packet marker must be 0x00 or 0x20.");
    stalled_ = faults_.stall;
    deafUntil_ = Clock::now() + faults_.deafFor;
    nextNavigation_ = Clock::now() + config_.navigationInterval;
    if (config_.timers) worker_ = boost::thread([this] { Run(); });
}

Firmware::~Firmware() {
    {
        boost::unique_lock<boost::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) {
        worker_.interrupt();
        worker_.join();
    }
}

void Firmware::Run() {
    try {
        boost::unique_lock<boost::mutex> lock(mutex_);
        while (!stopping_) {
            Clock::time_point now = Clock::now();
            bool navigating = config_.navigationInterval.count() > 0;
            if (navigating && now >= nextNavigation_) {
                if (!unplugged_ && !stalled_) SendNavigation();
                nextNavigation_ += config_.navigationInterval;
                if (nextNavigation_ <= now) nextNavigation_ = now + config_.navigationInterval;
            }
            if (awaitingAck_ && now >= resendAt_) {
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
                    outbox_.clear();
                    awaitingAck_ = false;
                }
            }
            bool releasing = holdingVerdicts_ && faults_.heldVerdictDelay.count() > 0;
            if (releasing && now >= releaseVerdictsAt_) {
                ReleaseHeldVerdicts();
                releasing = false;
            }
            bool haveDeadline = navigating || awaitingAck_ || releasing;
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

void Firmware::Record(Violation::Kind kind, uint16_t id, const std::string& text) {
    violations_.push_back(Violation{kind, id, text});
}

void Firmware::Discard() {
    receive_.clear();
    resync_ = true;
}

void Firmware::TakeOutputReport(const uint8_t* report, size_t length) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    ++stats_.reportsTaken;
    if (unplugged_ || stalled_ || Clock::now() < deafUntil_) return;
    if (length != config_.outputReportLength) {
        Record(Violation::ReportLength, 0,
               FormatText("An output report of %zu bytes arrived where %u bytes were expected.", length,
                             static_cast<unsigned>(config_.outputReportLength)));
        Discard();
        return;
    }
    if (report[0] != 0) {
        Record(Violation::ReportId, 0,
               FormatText("An output report carried report id %u instead of 0.", report[0]));
        Discard();
        return;
    }
    TakePacket(report + 1, length - 1);
}

void Firmware::TakePacket(const uint8_t* packet, size_t length) {
    if (length < 2) {
        Record(Violation::PacketCount, 0, "An output report was too short to carry a packet.");
        Discard();
        return;
    }
    if (packet[0] != 0x00) {
        Record(Violation::PacketMarker, 0,
               FormatText("A packet started with marker 0x%02x instead of 0x00.", packet[0]));
        Discard();
        return;
    }
    size_t count = packet[1];
    if (count > length - 2) {
        Record(Violation::PacketCount, 0,
               FormatText("A packet claimed %zu frame bytes but had room for only %zu.", count, length - 2));
        Discard();
        return;
    }
    if (count == 0) return;
    if (resync_) {
        // The rest of a broken frame: every frame of the host starts a packet of its own.
        if (count < 2 || packet[2] != 0xDB || packet[3] != 0xFE) return;
        resync_ = false;
    }
    receive_.insert(receive_.end(), packet + 2, packet + 2 + count);
    ParseBuffer();
}

void Firmware::ParseBuffer() {
    while (receive_.size() >= kHeaderSize) {
        const uint8_t* bytes = receive_.data();
        uint16_t preamble = GetU16(bytes);
        if (preamble != kPreamble) {
            Record(Violation::Preamble, 0,
                   FormatText("A frame started with 0x%04x instead of the preamble 0xFEDB.", preamble));
            Discard();
            return;
        }
        uint16_t id = GetU16(bytes + 2);
        uint16_t size = GetU16(bytes + 4);
        uint16_t headerChecksum = GetU16(bytes + 6);
        uint16_t computed = dmGantry::Checksum(bytes, 6);
        if (headerChecksum != computed) {
            Record(Violation::HeaderChecksum, id,
                   FormatText("The header checksum of a frame with id 0x%04x was 0x%04x instead of 0x%04x.",
                                 id, headerChecksum, computed));
            Discard();
            return;
        }
        if (size == 0) {
            std::vector<uint8_t> none;
            receive_.erase(receive_.begin(), receive_.begin() + kHeaderSize);
            Dispatch(id, none, 0);
            continue;
        }
        if (size < 4) {
            Record(Violation::SizeField, id,
                   FormatText("The size field of a frame with id 0x%04x was %u, which cannot describe a payload.",
                                 id, size));
            Discard();
            return;
        }
        size_t n = size - 4u;
        if (receive_.size() < n + kFrameOverhead) return;
        uint16_t payloadChecksum = GetU16(bytes + kHeaderSize + n);
        uint16_t computedPayload = dmGantry::Checksum(bytes + kHeaderSize, n);
        if (payloadChecksum != computedPayload) {
            Record(Violation::PayloadChecksum, id,
                   FormatText("The payload checksum of a frame with id 0x%04x was 0x%04x instead of 0x%04x.",
                                 id, payloadChecksum, computedPayload));
            Discard();
            return;
        }
        uint16_t trailer = GetU16(bytes + kHeaderSize + n + 2);
        if (trailer != kTrailer) {
            Record(Violation::Trailer, id,
                   FormatText("A frame with id 0x%04x ended with 0x%04x instead of the trailer 0xBCAD.", id,
                                 trailer));
            Discard();
            return;
        }
        std::vector<uint8_t> payload(bytes + kHeaderSize, bytes + kHeaderSize + n);
        receive_.erase(receive_.begin(), receive_.begin() + static_cast<std::ptrdiff_t>(n + kFrameOverhead));
        Dispatch(id, payload, payloadChecksum);
    }
}

bool Firmware::Triggered(const Trigger& trigger, uint16_t id) const {
    if (trigger.messageId == 0 || trigger.messageId != id) return false;
    auto it = receivedCounts_.find(id);
    return it != receivedCounts_.end() && it->second == std::max(1u, trigger.occurrence);
}

void Firmware::Dispatch(uint16_t id, const std::vector<uint8_t>& payload, uint16_t checksum) {
    ++stats_.framesTaken;
    ++receivedCounts_[id];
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

    if (faults_.neverAnswer) return;
    if (!faults_.dropAcks) SendTransferAck(id, checksum);
    if (haveLastTaken_ && id == lastTakenId_ && checksum == lastTakenChecksum_) {
        // The host did not see our acknowledgement in time and sent the same request again.
        ++stats_.resentRequests;
        return;
    }
    haveLastTaken_ = true;
    lastTakenId_ = id;
    lastTakenChecksum_ = checksum;
    if (ApplyRequest(id, payload)) ++stats_.requestsApplied;
}

void Firmware::HandleAck(const std::vector<uint8_t>& payload) {
    ++stats_.acksReceived;
    if (payload.size() != 4) {
        Record(Violation::PayloadLength, kMsgTransferAck,
               FormatText("A Transfer Ack carried %zu bytes instead of 4.", payload.size()));
        return;
    }
    uint16_t id = GetU16(payload.data());
    uint16_t checksum = GetU16(payload.data() + 2);
    if (awaitingAck_ && id == awaitId_ && checksum == awaitChecksum_) {
        awaitingAck_ = false;
        outbox_.pop_front();
        PumpOutbox();
        return;
    }
    if (acknowledgeable_.count(std::make_pair(id, checksum))) return;  // a late duplicate
    Record(Violation::UnexpectedAck, id,
           FormatText("A Transfer Ack named id 0x%04x with checksum 0x%04x, which this receiver never sent.",
                         id, checksum));
}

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
    if (p.size() != 67) {
        Record(Violation::PayloadLength, kMsgNamedWaypointCommand,
               FormatText("A Named Waypoint Command carried %zu bytes instead of 67.", p.size()));
        return;
    }
    std::string name = TextField(p.data() + 3, 64);
    bool bad = p[0] != 0 || p[2] != 0 || p[1] > 1 || (p[1] == 0) != name.empty();
    for (size_t i = 3 + name.size(); i < 67 && !bad; ++i) bad = p[i] != 0;
    if (bad) {
        Record(Violation::FieldValue, kMsgNamedWaypointCommand,
               "A Named Waypoint Command had inconsistent flag, filler or name bytes.");
        return;
    }
    lastNamedCommand_ = name;
}

void Firmware::ApplyWaypointRequest(const std::vector<uint8_t>& p) {
    if (p.size() < 15 || (p.size() > 15 && p.size() < 17)) {
        Record(Violation::PayloadLength, kMsgWaypointRequest,
               FormatText("A Waypoint Request carried %zu bytes, which fits neither of its forms.", p.size()));
        return;
    }
    bool named = p.size() > 15;
    bool bad = p[0] != (named ? 1 : 0) || (p[1] != 0 && p[1] != 0xFF);
    for (size_t i = 2; i < 14; ++i) bad = bad || p[i] != 0;
    std::string name;
    if (named) {
        bad = bad || p[14] != p.size() - 15 || p.back() != 0;
        name = TextField(p.data() + 15, p.size() - 15);
        bad = bad || name.size() != p.size() - 16;
    } else {
        bad = bad || p[14] != 0;
    }
    if (bad) {
        Record(Violation::FieldValue, kMsgWaypointRequest,
               "A Waypoint Request had inconsistent selector, flag, filler or name bytes.");
        return;
    }
    std::vector<StoredWaypoint> selected;
    for (const StoredWaypoint& w : waypoints_)
        if (!named || w.label == name) selected.push_back(w);
    if (named && selected.empty()) {
        SendTransferError(kErrorNotFound,
                          FormatText("The receiver has no waypoint named \"%s\".", name.c_str()));
        return;
    }
    QueueWaypointDownload(selected, p[1] == 0xFF);
}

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

void Firmware::PumpOutbox() {
    while (!outbox_.empty() && !awaitingAck_) {
        const OutItem& item = outbox_.front();
        uint16_t checksum = SendFrame(item.id, item.payload);
        if (!item.awaitAck) {
            outbox_.pop_front();
            continue;
        }
        acknowledgeable_.insert(std::make_pair(item.id, checksum));
        awaitingAck_ = true;
        awaitId_ = item.id;
        awaitChecksum_ = checksum;
        sends_ = 1;
        resendAt_ = Clock::now() + config_.resendInterval;
        wake_.notify_all();
    }
}

void Firmware::ApplyInputWaypoint(const std::vector<uint8_t>& p) {
    const uint16_t id = kMsgInputWaypoint;
    if (p.size() < 32 || p.size() < 29u + p[28] + 2u || p[28] == 0) {
        Record(Violation::PayloadLength, id,
               FormatText("An Input Waypoint of %zu bytes was too short for its label and comment length.",
                             p.size()));
        return;
    }
    size_t labelField = p[28];  // label bytes + terminator
    size_t lengthAt = 29 + labelField;
    uint16_t commentField = GetU16(p.data() + lengthAt);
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
    uint32_t total = GetU32(p.data());
    uint32_t position = GetU32(p.data() + 4);
    w.time.yearSince1900 = p[8];
    w.time.month = p[9];
    w.time.day = p[10];
    w.time.hour = p[11];
    w.time.minute = p[12];
    w.time.second = p[13];
    w.latitude = static_cast<int32_t>(GetU32(p.data() + 14));
    w.longitude = static_cast<int32_t>(GetU32(p.data() + 18));
    w.elevation = static_cast<int32_t>(GetU32(p.data() + 22));
    w.colour = p[26];
    w.symbol = p[27];
    w.label = TextField(p.data() + 29, labelField);
    if (w.label.size() != labelField - 1 || p[29 + labelField - 1] != 0)
        Record(Violation::FieldValue, id, "An Input Waypoint's label did not end exactly at its terminator.");
    if (!chunked) {
        w.comment = TextField(p.data() + lengthAt + 2, commentField);
        if (w.comment.size() != commentField - 1u || p.back() != 0)
            Record(Violation::FieldValue, id,
                   "An Input Waypoint's comment did not end exactly at its terminator.");
    }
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
    if (std::abs(static_cast<int64_t>(w.latitude)) > 157079633 ||
        std::abs(static_cast<int64_t>(w.longitude)) > 314159266)
        Record(Violation::FieldValue, id,
               FormatText("An Input Waypoint carried the impossible position %d, %d (1e-8 radian).", w.latitude,
                             w.longitude));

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
    pendingComment_.active = true;
    pendingComment_.waypoint = w;
    pendingComment_.lengthKnown = commentField != 0xFFFF;
    pendingComment_.expectedLength = pendingComment_.lengthKnown ? commentField - 1u : 0;
}

void Firmware::ApplyInputComment(const std::vector<uint8_t>& p) {
    const uint16_t id = kMsgInputComment;
    if (p.size() < 9 || p[4] == 0 || p.size() < 5u + p[4] + 2u) {
        Record(Violation::PayloadLength, id,
               FormatText("An Input Comment of %zu bytes was too short for its label.", p.size()));
        return;
    }
    unsigned chunk = GetU16(p.data());
    unsigned count = GetU16(p.data() + 2);
    size_t labelField = p[4];
    std::string label = TextField(p.data() + 5, labelField);
    size_t lengthAt = 5 + labelField;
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
    if (label != pc.waypoint.label) {
        Record(Violation::CommentChunk, id,
               FormatText("A comment chunk for \"%s\" arrived while waypoint \"%s\" was waiting for its comment.",
                             label.c_str(), pc.waypoint.label.c_str()));
        return;
    }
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
    StoredWaypoint w = pc.waypoint;
    if (pc.lengthKnown && w.comment.size() != pc.expectedLength)
        Record(Violation::CommentChunk, id,
               FormatText("The comment of \"%s\" was announced with %zu bytes but its chunks carried %zu.",
                             w.label.c_str(), pc.expectedLength, w.comment.size()));
    pc = PendingComment();
    CompleteWaypoint(w);
}

void Firmware::ApplyFileRequest(const std::vector<uint8_t>& p) {
    if (p.size() < 2 || p.size() != 2u + p[1]) {
        Record(Violation::PayloadLength, kMsgFileRequest,
               FormatText("A File Request of %zu bytes did not match its path length.", p.size()));
        return;
    }
    if (p[0] != 2) {
        Record(Violation::FieldValue, kMsgFileRequest,
               FormatText("A File Request started with %u instead of 2.", p[0]));
        return;
    }
    std::string path(reinterpret_cast<const char*>(p.data() + 2), p[1]);
    uint16_t number = 0;
    uint32_t size = 0;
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
    p.insert(p.end(), 4, 0);
    PutText(p, id.manufacturer, 32);
    PutText(p, id.modelName, 32);
    PutText(p, id.firmwareVersion, 32);
    PutText(p, id.fourth, 48);
    PutText(p, id.serial, 16);
    p.insert(p.end(), 16, 0);
    uint16_t checksum = SendFrame(kMsgVersion, p);
    acknowledgeable_.insert(std::make_pair(static_cast<uint16_t>(kMsgVersion), checksum));
}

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
    PutText(p, text, kTransferErrorPayload - 1);
    SendVerdict(kMsgTransferError, p);
}

void Firmware::SendVerdict(uint16_t id, const std::vector<uint8_t>& payload) {
    ++verdictsDue_;
    if (faults_.holdVerdict != 0 && verdictsDue_ == faults_.holdVerdict) {
        heldVerdicts_.push_back(std::make_pair(id, payload));
        holdingVerdicts_ = true;
        releaseVerdictsAt_ = Clock::now() + faults_.heldVerdictDelay;
        wake_.notify_all();
        return;
    }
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
    if (holdingVerdicts_ && !faults_.verdictsOvertakeHeld) {
        heldVerdicts_.push_back(std::make_pair(id, payload));
        return;
    }
    SendFrame(id, payload);
}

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

void Firmware::SendUnsupported() {
    std::vector<uint8_t> p;
    PutU32(p, static_cast<uint32_t>(StoredWaypoint::FromDegrees(config_.latitudeDegrees)));
    PutU32(p, static_cast<uint32_t>(StoredWaypoint::FromDegrees(config_.longitudeDegrees)));
    PutU32(p, static_cast<uint32_t>(config_.elevation));
    SendFrame(kMsgOutputTrackPoint, p);
}

uint16_t Firmware::SendFrame(uint16_t id, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame;
    frame.reserve(payload.size() + kFrameOverhead);
    PutU16(frame, kPreamble);
    PutU16(frame, id);
    PutU16(frame, static_cast<uint16_t>(payload.size() + 4));
    PutU16(frame, dmGantry::Checksum(frame.data(), 6));
    frame.insert(frame.end(), payload.begin(), payload.end());
    uint16_t checksum = dmGantry::Checksum(payload.data(), payload.size());
    uint16_t sent = checksum;
    if (id != kMsgNavigation && faults_.corruptChecksums > 0) {
        sent = static_cast<uint16_t>(checksum ^ 0x5A5A);
        if (faults_.corruptChecksums != Faults::kAlways) --faults_.corruptChecksums;
    }
    PutU16(frame, sent);
    PutU16(frame, kTrailer);
    if (unplugged_ || stalled_) return checksum;

    size_t room = config_.inputReportLength - 3u;  // report id, marker, count
    if (faults_.maxFrameBytesPerReport > 0) room = std::min<size_t>(room, faults_.maxFrameBytesPerReport);
    room = std::min<size_t>(room, 255);
    std::vector<uint8_t> report(config_.inputReportLength);
    for (size_t at = 0; at < frame.size(); at += room) {
        size_t n = std::min(room, frame.size() - at);
        std::fill(report.begin(), report.end(), 0);
        report[1] = config_.marker;
        report[2] = static_cast<uint8_t>(n);
        std::memcpy(report.data() + 3, frame.data() + at, n);
        if (sink_) sink_(report.data(), report.size());
    }
    return checksum;
}

void Firmware::ResetLink() {
    boost::unique_lock<boost::mutex> lock(mutex_);
    receive_.clear();
    resync_ = false;
    pendingComment_ = PendingComment();
    outbox_.clear();
    awaitingAck_ = false;
    haveLastTaken_ = false;
    expectedPosition_ = 1;
}

void Firmware::SetFaults(const Faults& faults) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    faults_ = faults;
    stalled_ = faults.stall;
    deafUntil_ = Clock::now() + faults.deafFor;
    verdictsDue_ = 0;
    wake_.notify_all();
}

void Firmware::SetStalled(bool stalled) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    stalled_ = stalled;
}

bool Firmware::IsStalled() const {
    boost::unique_lock<boost::mutex> lock(mutex_);
    return stalled_;
}

std::vector<StoredWaypoint> Firmware::Waypoints() const {
    boost::unique_lock<boost::mutex> lock(mutex_);
    return waypoints_;
}

void Firmware::StoreWaypoint(const StoredWaypoint& waypoint) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    auto same = std::find_if(waypoints_.begin(), waypoints_.end(),
                             [&](const StoredWaypoint& s) { return s.label == waypoint.label; });
    if (same != waypoints_.end())
        *same = waypoint;
    else
        waypoints_.push_back(waypoint);
}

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
