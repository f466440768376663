// Waypoints as a receiver sends them, encoded here from the byte layout of an Output Waypoint
// by a model of the wire format of our own (header, payload, checksums, HID packets), then fed
// to the protocol parser. Every waypoint the model sent must be delivered, in order, with
// exactly the values it was given: position and total, time, latitude and longitude (degrees
// from 1e-8 radian), elevation, symbol, label and comment.
//
// Input: per waypoint, a descriptor of 30 bytes (numbers reduced into the ranges the receiver
// may send) followed by the label's and the comment's bytes. A comment of length 0 is not sent
// inline: that waypoint is delivered by the next one, or by the Transfer Complete that ends
// every input.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <unicode/calendar.h>

#include "Checksum.h"
#include "FuzzTarget.h"
#include "RecordingWriter.h"
#include "StrataParser.h"
#include "StrataWaypoint.h"

using namespace dmGantry;

namespace {

// Turns the input into at most 16 waypoint descriptions, encodes each as a frame, cuts the frames
// into reports for a StrataParser and compares what comes out with the descriptions. Reader and
// Within bring raw bytes into range, Payload, Frame and Send build the wire form, and Compare
// judges the result. Listener supplies the waypoints the parser fills, Observer collects them. The
// observer must be attached before the first report is sent.
const int32_t kLabelLimit = 20;
// Like kLabelLimit, this bounds both the length drawn from the input and the limit Listener
// configures, so no text sent exceeds what its waypoint allows.
const int32_t kCommentLimit = 100;
const double kPi = 3.14159265358979323846;

struct SentWaypoint {
    uint32_t total = 0, position = 0;
    // The year is held in full and the month from 1; Payload subtracts 1900 for the wire, and
    // Compare adds 1 to ICU's zero-based month.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int32_t latitude = 0, longitude = 0;  // 1e-8 radian
    uint32_t elevation = 0;
    uint8_t color = 0, symbol = 0;
    std::string label, comment;  // ISO-8859-1, no zero byte
};

struct Delivered {
    uint32_t position, total;
    // Shared ownership keeps the waypoint alive for Compare after the parser has been destroyed.
    boost::shared_ptr<Waypoint> waypoint;
};

class Listener : public ProtocolListener {
public:
    void OnVersion(const char*, const char*, const char*, const char*, const char*) override {}
    boost::shared_ptr<Waypoint> CreateWaypoint() override {
        boost::shared_ptr<StrataWaypoint> waypoint = boost::make_shared<StrataWaypoint>();
        WaypointLimitSettings limits;
        limits.writable = true;
        limits.maxLabelLength = kLabelLimit;
        limits.supportsComment = true;
        limits.maxCommentLength = kCommentLimit;
        limits.supportsElevation = true;
        for (int32_t symbol = 0; symbol < 32; ++symbol) limits.supportedSymbols.insert(symbol);
        waypoint->Configure(limits);
        return waypoint;
    }
    void OnCommunicationFailure() override {}
};

class Observer : public DeviceTransferObserver {
public:
    std::vector<Delivered> delivered;
    void OnTransferEvent(const DeviceTransferEvent&) override {}
    void OnWaypointReceived(uint32_t position, uint32_t total, const icu::UnicodeString&,
                            const boost::shared_ptr<Waypoint>& waypoint) override {
        delivered.push_back({position, total, waypoint});
    }
    void OnFileHeaderReceived(uint16_t, uint16_t, const icu::UnicodeString&,
                              const icu::UnicodeString&, uint32_t) override {}
};

class NoWriter : public AsyncWriter {
public:
    void Write(const WriteRequest&) override {}
    // The write observer is not called, so this writer reports no write as finished or failed.
    void Write(const WriteRequest&, AsyncWriteObserver*) override {}
};

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    size_t Left() const { return size_ - at_; }
    // Past the end this yields 0 and at_ stays at size_, so Left cannot wrap around and a text cut
    // short is filled up.
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t U32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
        return v;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// A number in [-limit, limit] from any 32 bits.
int32_t Within(uint32_t bits, int32_t limit) {
    // The modulus is the number of values in the range: for limit 2, bits 7 give 7 % 5 - 2 = 0.
    // The widest limit used, 314159265, makes it 628318531, which still fits 32 bits. Subtracting
    // in 64 bits lets the result go negative.
    return static_cast<int32_t>(static_cast<int64_t>(bits % (2u * static_cast<uint32_t>(limit) + 1u)) - limit);
}

std::string Text(Reader& in, size_t length) {
    std::string text;
    // Maps a byte to 1 to 255, so no zero ends the text early: 254 gives 255, and both 0 and 255
    // give 1. Bytes missing from the input become 1.
    for (size_t i = 0; i < length; ++i) text += static_cast<char>(1 + in.Byte() % 255);
    return text;
}

void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<uint8_t> Payload(const SentWaypoint& w) {
    std::vector<uint8_t> p;
    Put32(p, w.total);
    Put32(p, w.position);
    for (int field : {w.year - 1900, w.month, w.day, w.hour, w.minute, w.second})
        p.push_back(static_cast<uint8_t>(field));
    Put32(p, static_cast<uint32_t>(w.latitude));
    Put32(p, static_cast<uint32_t>(w.longitude));
    Put32(p, w.elevation);
    p.push_back(w.color);
    p.push_back(w.symbol);
    // The length counts the closing zero, so an empty label is sent as length 1 and a zero byte.
    // An empty comment is length 0 with nothing after it.
    p.push_back(static_cast<uint8_t>(w.label.size() + 1));
    p.insert(p.end(), w.label.begin(), w.label.end());
    p.push_back(0);
    if (w.comment.empty()) {
        Put16(p, 0);
    } else {
        Put16(p, static_cast<uint16_t>(w.comment.size() + 1));
        p.insert(p.end(), w.comment.begin(), w.comment.end());
        p.push_back(0);
    }
    return p;
}

// Header (preamble, id, size, header checksum), payload, payload checksum and trailer.
std::vector<uint8_t> Frame(uint16_t id, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f;
    Put16(f, 0xFEDB);
    Put16(f, id);
    // The size covers the payload plus 4 bytes of checksum and trailer, not the 8-byte header. The
    // header checksum runs over the 6 bytes before it, so preamble, id and size must be written
    // first.
    Put16(f, static_cast<uint16_t>(payload.size() + 4));
    Put16(f, Checksum(f.data(), 6));
    f.insert(f.end(), payload.begin(), payload.end());
    Put16(f, Checksum(payload.data(), payload.size()));
    Put16(f, 0xBCAD);
    return f;
}

// Input reports of 64 bytes: a zero marker, the count of frame bytes, up to 62 of them.
void Send(StrataParser& parser, const std::vector<uint8_t>& frame) {
    // Every frame starts in a fresh report, and the last report is only as long as its content.
    // The largest waypoint has a payload of 153 bytes and a frame of 165, sent as 62, 62 and 41.
    for (size_t at = 0; at < frame.size(); at += 62) {
        const size_t count = std::min<size_t>(62, frame.size() - at);
        std::vector<uint8_t> report(2 + count);
        report[0] = 0;
        report[1] = static_cast<uint8_t>(count);
        std::memcpy(&report[2], &frame[at], count);
        parser.ReadAsyncCompleted(0, report.data(), static_cast<int32_t>(report.size()));
    }
}

icu::UnicodeString Latin1(const std::string& text) {
    icu::UnicodeString out;
    // The character is read as unsigned because a signed one would extend 0xE9 to 0xFFE9;
    // ISO-8859-1 codes equal the first 256 Unicode code points.
    for (unsigned char c : text) out.append(static_cast<char16_t>(c));
    return out;
}

double Degrees(int32_t value) { return value / 100000000.0 * 180.0 / kPi; }

void Compare(const SentWaypoint& sent, const Delivered& got) {
    const Waypoint& w = *got.waypoint;
    QX_FUZZ_CHECK(got.position == sent.position && got.total == sent.total,
                  "A received waypoint was delivered with another position or total.");
    // One unit of 1e-8 radian is about 5.7e-7 degrees, so the tolerance absorbs rounding but not
    // an error of one unit. A NaN fails too.
    QX_FUZZ_CHECK(std::fabs(w.GetLatitude() - Degrees(sent.latitude)) <= 1e-9,
                  "A received waypoint's latitude differs from the one sent.");
    QX_FUZZ_CHECK(std::fabs(w.GetLongitude() - Degrees(sent.longitude)) <= 1e-9,
                  "A received waypoint's longitude differs from the one sent.");
    QX_FUZZ_CHECK(w.GetElevation() == static_cast<double>(sent.elevation),
                  "A received waypoint's elevation differs from the one sent.");
    QX_FUZZ_CHECK(w.GetSymbol() == sent.symbol,
                  "A received waypoint's symbol differs from the one sent.");
    QX_FUZZ_CHECK(w.GetLabel() == Latin1(sent.label),
                  "A received waypoint's label differs from the one sent.");
    QX_FUZZ_CHECK(w.GetComment() == Latin1(sent.comment),
                  "A received waypoint's comment differs from the one sent.");
    UErrorCode status = U_ZERO_ERROR;
    const icu::Calendar& time = w.GetTime();
    const int fields[] = {time.get(UCAL_YEAR, status),        time.get(UCAL_MONTH, status) + 1,
                          time.get(UCAL_DATE, status),        time.get(UCAL_HOUR_OF_DAY, status),
                          time.get(UCAL_MINUTE, status),      time.get(UCAL_SECOND, status)};
    const int expected[] = {sent.year, sent.month, sent.day, sent.hour, sent.minute, sent.second};
    QX_FUZZ_CHECK(U_SUCCESS(status) && std::equal(std::begin(fields), std::end(fields), expected),
                  "A received waypoint's time differs from the one sent.");
}

}  // namespace

QX_FUZZ_TARGET(received_waypoint) {
    Reader in(data, size);
    std::vector<SentWaypoint> sent;
    // A remainder under 30 bytes is dropped; an input that short from the start sends no waypoint
    // and expects none.
    while (in.Left() >= 30 && sent.size() < 16) {
        SentWaypoint w;
        // Total and position are any 32 bits and may repeat, so sent and delivered waypoints are
        // paired by order alone.
        w.total = in.U32();
        w.position = in.U32();
        w.year = 1900 + in.Byte();
        w.month = 1 + in.Byte() % 12;
        w.day = 1 + in.Byte() % 28;
        w.hour = in.Byte() % 24;
        w.minute = in.Byte() % 60;
        w.second = in.Byte() % 60;
        w.latitude = Within(in.U32(), 157079632);    // pi/2 in 1e-8 radian
        w.longitude = Within(in.U32(), 314159265);   // pi
        w.elevation = in.U32() & 0x7FFFFFFFu;
        w.color = in.Byte();
        w.symbol = in.Byte() % 32;
        const size_t labelLength = in.Byte() % (kLabelLimit + 1);
        const size_t commentLength = in.Byte() % (kCommentLimit + 1);
        w.label = Text(in, labelLength);
        w.comment = Text(in, commentLength);
        sent.push_back(w);
    }

    Listener listener;
    Observer observer;
    NoWriter noWriter;
    qxfuzz::ClearRecordedCalls();
    {
        // The inner scope ends the parser while the listener, observer and writer it was given
        // pointers to still exist.
        StrataParser parser(&listener);
        parser.AddTransferObserver(&observer);
        parser.AttachWriter(boost::make_shared<QueuedWriter>(&noWriter), 64);
        for (const SentWaypoint& w : sent) Send(parser, Frame(0xB013, Payload(w)));
        Send(parser, Frame(0xAA04, std::vector<uint8_t>{0}));
        parser.RemoveTransferObserver(&observer);
    }
    qxfuzz::ClearRecordedCalls();

    // The counts are compared before the loop, which indexes delivered with the indices of sent.
    QX_FUZZ_CHECK(observer.delivered.size() == sent.size(),
                  "Not every waypoint sent was delivered exactly once.");
    for (size_t i = 0; i < sent.size(); ++i) Compare(sent[i], observer.delivered[i]);
}
