// Test doubles for the protocol layer: frames as a receiver would send them, a writer that
// records what the real QueuedWriter hands it, and recording listener and observer.
#ifndef QX_STRATA_TESTS_PARSER_TEST_SUPPORT_H
#define QX_STRATA_TESTS_PARSER_TEST_SUPPORT_H

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "AsyncIo.h"
#include "Checksum.h"
#include "Frame.h"
#include "ProtocolListener.h"
#include "QueuedWriter.h"
#include "StrataParser.h"
#include "StrataWaypoint.h"

namespace qxtest {

using Bytes = std::vector<uint8_t>;

// Shifts put the low byte first whatever the host's byte order: 0xFEDB becomes DB FE. The vector
// must already reach at + 1.
inline void PutU16(Bytes& bytes, size_t at, uint16_t value) {
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

inline void PutU32(Bytes& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A frame as the receiver sends it; the library's encoder refuses most receivable ids.
inline Bytes ReceivedFrame(uint16_t id, const Bytes& payload) {
    // An empty payload still gets its checksum and trailer here, giving 12 bytes with a size field
    // of 4. That is the shortest input ValidateFrame accepts, unlike the 8-byte frame EncodeFrame
    // makes for a Version Request.
    Bytes frame(8 + payload.size() + 4, 0);
    PutU16(frame, 0, 0xFEDB);
    PutU16(frame, 2, id);
    // The field has 16 bits, so payloads above 65531 bytes would wrap.
    PutU16(frame, 4, static_cast<uint16_t>(payload.size() + 4));
    // Covers bytes 0 to 5, so preamble, id and size must be in place first.
    PutU16(frame, 6, dmGantry::Checksum(frame.data(), 6));
    std::copy(payload.begin(), payload.end(), frame.begin() + 8);
    PutU16(frame, 8 + payload.size(), dmGantry::Checksum(payload.data(), payload.size()));
    PutU16(frame, 10 + payload.size(), 0xBCAD);
    return frame;
}

// Hands the frame to the parser in packets of packetSize bytes with the given marker.
inline void Feed(dmGantry::AsyncReadDelegate& parser, const Bytes& frame, size_t packetSize = 64,
                 uint8_t marker = 0x00) {
    // Each packet is reported with the full packetSize, even a last one that is only partly
    // filled; its count byte tells how much belongs to the frame. The calls are made on the
    // caller's thread, so the parser has seen the whole frame when this returns.
    std::vector<boost::shared_array<char> > packets = dmGantry::strata::SplitIntoPackets(frame, packetSize);
    for (const boost::shared_array<char>& packet : packets) {
        packet[0] = static_cast<char>(marker);
        parser.ReadAsyncCompleted(0, reinterpret_cast<const uint8_t*>(packet.get()),
                                  static_cast<int32_t>(packetSize));
    }
}

// Passes the bytes as they are, including the marker and count, so a test can choose a packet
// length or count that Feed would not produce.
inline void FeedPacket(dmGantry::AsyncReadDelegate& parser, const Bytes& packet) {
    parser.ReadAsyncCompleted(0, packet.data(), static_cast<int32_t>(packet.size()));
}

// Copies no terminator and checks no bounds: the text ends at the zeros already in the payload,
// and one that is too long spills into the next field.
inline void SetText(Bytes& payload, size_t at, const std::string& text) {
    std::memcpy(&payload[at], text.data(), text.size());
}

inline Bytes VersionPayload(const std::string& firmware, const std::string& serial = "QX0001",
                            const std::string& manufacturer = "Vantrel",
                            const std::string& model = "QX-20") {
    // The text offsets leave at least 32 bytes per field, the last being 148 to 179. Up to 31
    // characters therefore keep a zero after the text; the first four bytes stay zero.
    Bytes payload(180, 0);
    SetText(payload, 4, manufacturer);
    SetText(payload, 36, model);
    SetText(payload, 68, firmware);
    SetText(payload, 100, "fourth");
    SetText(payload, 148, serial);
    return payload;
}

inline Bytes VersionFrame(const std::string& firmware, const std::string& serial = "QX0001") {
    // The 180-byte payload makes a 192-byte frame, which Feed delivers by default as four packets
    // carrying 62, 62, 62 and 6 bytes.
    return ReceivedFrame(0xA001, VersionPayload(firmware, serial));
}

// The frame bytes carried by a request's packets.
inline Bytes FrameOf(const dmGantry::WriteRequest& request) {
    Bytes frame;
    for (const boost::shared_array<char>& packet : request.packets) {
        // Read as unsigned, because a plain char may be signed and would turn counts above 127
        // negative.
        uint8_t count = static_cast<uint8_t>(packet[1]);
        frame.insert(frame.end(), packet.get() + 2, packet.get() + 2 + count);
    }
    return frame;
}

inline Bytes PayloadOf(const dmGantry::WriteRequest& request) {
    Bytes frame = FrameOf(request);
    // A request without payload is only the 8-byte header. Taking begin + 8 and end - 4 from it
    // would give a reversed range.
    if (frame.size() <= 12) return Bytes();
    return Bytes(frame.begin() + 8, frame.end() - 4);
}

// Records every request the queued writer sends. With acknowledging set it cancels each
// request once written, as a receiver's Transfer Ack would, so every request is sent once.
// With holdFirstWrite the first Write blocks until Release(), so a test can act while the
// writer is known to be busy with that request.
class RecordingWriter : public dmGantry::AsyncWriter {
public:
    explicit RecordingWriter(bool acknowledging = true, bool holdFirstWrite = false)
        : acknowledging_(acknowledging), holding_(holdFirstWrite) {}

    // Call before the first request is queued: Write reads the pointer without the lock, and while
    // it is null nothing is cancelled. The queue is not owned.
    void Attach(dmGantry::QueuedWriter* queue) { queue_ = queue; }

    void Write(const dmGantry::WriteRequest& request) override { Write(request, nullptr); }
    void Write(const dmGantry::WriteRequest& request, dmGantry::AsyncWriteObserver* observer) override {
        {
            boost::unique_lock<boost::mutex> guard(lock_);
            // Recorded and announced before the hold, so WaitForRecords(1) returns while this
            // Write is still blocked. The wait gives up lock_, which lets Records() and Release()
            // in meanwhile.
            records_.push_back(request);
            changed_.notify_all();
            while (holding_) changed_.wait(guard);
        }
        // Runs after lock_ is released, so neither the queue nor the observer is called with it
        // held. The cancel precedes the completion report, and requests with maxAttempts 0 are
        // left alone.
        if (acknowledging_ && queue_ && request.maxAttempts != 0) queue_->Cancel(request.messageId, request.subId);
        if (observer) observer->WriteAsyncCompleted(request);
    }

    // The count is a total since construction, as records are never cleared: after two requests,
    // wait for 3 to see the next. Returns false on time-out.
    bool WaitForRecords(size_t count, int timeoutMs = 5000) {
        boost::unique_lock<boost::mutex> guard(lock_);
        return changed_.wait_for(guard, boost::chrono::milliseconds(timeoutMs),
                                 [&] { return records_.size() >= count; });
    }

    void Release() {
        // Write and WaitForRecords wait on the same condition, so all waiters are woken and each
        // rechecks its own predicate. The hold does not come back afterwards.
        boost::unique_lock<boost::mutex> guard(lock_);
        holding_ = false;
        changed_.notify_all();
    }

    std::vector<dmGantry::WriteRequest> Records() {
        boost::unique_lock<boost::mutex> guard(lock_);
        return records_;
    }

private:
    bool acknowledging_;
    dmGantry::QueuedWriter* queue_ = nullptr;
    // Guards holding_ and records_, which the writing thread and the test thread both use.
    boost::mutex lock_;
    boost::condition_variable changed_;
    bool holding_;
    std::vector<dmGantry::WriteRequest> records_;
};

// A real QueuedWriter over a RecordingWriter, attached to a parser with 64-byte packets.
class WriterHarness {
public:
    explicit WriterHarness(dmGantry::StrataParser& parser, bool acknowledging = true,
                           bool holdFirstWrite = false)
        : parser_(parser), writer_(acknowledging, holdFirstWrite),
          queue_(boost::make_shared<dmGantry::QueuedWriter>(&writer_)) {
        // The recorder must know the queue before the parser can send through it, or an early
        // request would not be cancelled.
        writer_.Attach(queue_.get());
        parser_.AttachWriter(queue_, 64);
    }
    ~WriterHarness() {
        // The order matters. A Write still held would keep the queue's worker from finishing, so
        // it is released first; then the parser drops its reference, and the reset gives up the
        // harness's own while writer_ still exists.
        writer_.Release();
        parser_.DetachWriter();
        queue_.reset();
    }

    RecordingWriter& Writer() { return writer_; }
    dmGantry::QueuedWriter& Queue() { return *queue_; }

private:
    // Must outlive the harness, whose destructor calls DetachWriter on it.
    dmGantry::StrataParser& parser_;
    // Declared before queue_ because the queue is built with its address and has to be destroyed
    // first.
    RecordingWriter writer_;
    boost::shared_ptr<dmGantry::QueuedWriter> queue_;
};

inline dmGantry::WaypointLimitSettings ReceiverLimits(int32_t commentLimit = 14999) {
    dmGantry::WaypointLimitSettings limits;
    limits.writable = true;
    limits.maxLabelLength = 32;
    limits.supportsComment = true;
    limits.maxCommentLength = commentLimit;
    limits.supportsElevation = true;
    // The upper bound is included, so 181 symbols from 0 to 180 are accepted and 181 is the first
    // one outside the set.
    for (int32_t symbol = 0; symbol <= 180; ++symbol) limits.supportedSymbols.insert(symbol);
    return limits;
}

inline boost::shared_ptr<dmGantry::StrataWaypoint> NewWaypoint(
    const dmGantry::WaypointLimitSettings& limits = ReceiverLimits()) {
    boost::shared_ptr<dmGantry::StrataWaypoint> waypoint(new dmGantry::StrataWaypoint());
    waypoint->Configure(limits);
    return waypoint;
}

class RecordingListener : public dmGantry::ProtocolListener {
public:
    void OnVersion(const char* manufacturer, const char* modelName, const char* firmwareVersion,
                   const char* fourth, const char* serialNumber) override {
        // Copies the texts into strings that outlive the callback; a null pointer is not allowed
        // here. The order is that of the parameters, so the serial number is at index 4.
        versions.push_back({manufacturer, modelName, firmwareVersion, fourth, serialNumber});
    }
    // Reads limits at the time of the call, so a test can change them before it feeds a waypoint
    // frame.
    boost::shared_ptr<dmGantry::Waypoint> CreateWaypoint() override { return NewWaypoint(limits); }
    void OnCommunicationFailure() override { ++failures; }

    dmGantry::WaypointLimitSettings limits = ReceiverLimits();
    std::vector<std::vector<std::string> > versions;
    int failures = 0;
};

class RecordingObserver : public dmGantry::DeviceTransferObserver {
public:
    // One type serves all three callbacks, which keeps their relative order in a single list.
    // Fields a callback does not fill stay zero or empty.
    struct Entry {
        std::string what;  // "event", "waypoint" or "file"
        int32_t kind = 0, errorCode = 0, completionStatus = 0;
        icu::UnicodeString serial, text;
        uint32_t first = 0, second = 0, size = 0;
        boost::shared_ptr<dmGantry::Waypoint> waypoint;
    };

    void OnTransferEvent(const dmGantry::DeviceTransferEvent& event) override {
        Entry entry;
        entry.what = "event";
        entry.kind = event.GetKind();
        entry.errorCode = event.GetErrorCode();
        entry.completionStatus = event.GetCompletionStatus();
        entry.serial = event.GetSerialNumber();
        // For other kinds the error information is not asked for and text stays empty.
        if (event.GetKind() == dmGantry::DeviceTransferEvent::TransferError) entry.text = event.GetErrorInfo();
        entries.push_back(entry);
    }
    void OnWaypointReceived(uint32_t position, uint32_t total, const icu::UnicodeString& serial,
                            const boost::shared_ptr<dmGantry::Waypoint>& waypoint) override {
        Entry entry;
        entry.what = "waypoint";
        entry.first = position;
        entry.second = total;
        entry.serial = serial;
        // Shares the delivered object instead of copying it, so it stays alive after the callback
        // and later changes to it show here.
        entry.waypoint = waypoint;
        entries.push_back(entry);
    }
    void OnFileHeaderReceived(uint16_t first, uint16_t second, const icu::UnicodeString& serial,
                              const icu::UnicodeString& path, uint32_t size) override {
        Entry entry;
        entry.what = "file";
        // Both 16-bit numbers are widened into the fields that hold position and total for a
        // waypoint; check what before reading them.
        entry.first = first;
        entry.second = second;
        entry.serial = serial;
        entry.text = path;
        entry.size = size;
        entries.push_back(entry);
    }

    std::vector<Entry> entries;
};

inline std::string Utf8(const icu::UnicodeString& text) {
    std::string out;
    // Appends to its argument, so out has to start empty.
    text.toUTF8String(out);
    return out;
}

}  // namespace qxtest

#endif
