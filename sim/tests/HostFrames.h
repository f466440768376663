// The host's side of the wire for the simulator's tests, built from the payload tables with the
// frame codec (not the library's request builders): requests out as output reports, and input
// reports reassembled into frames with the library's frame validation.
#ifndef QX_SIM_TESTS_HOST_FRAMES_H
#define QX_SIM_TESTS_HOST_FRAMES_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Frame.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;
using dmGantry::strata::EncodedFrame;
using dmGantry::strata::ValidatedFrame;

inline void PutU16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutU32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void PutCounted(Bytes& out, const std::string& text) {
    out.push_back(static_cast<uint8_t>(text.size() + 1));
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

struct HostWaypoint {
    uint32_t total = 1;
    uint32_t position = 1;
    uint8_t time[6] = {124, 7, 14, 9, 30, 5};  // 2024-07-14 09:30:05
    int32_t latitude = 82903139;                // 47.5 degrees in 1e-8 radian
    int32_t longitude = -5235987;               // -3.0 degrees
    int32_t elevation = -12;
    uint8_t colour = 0;
    uint8_t symbol = 161;
    std::string label = "GC12345";
    std::string comment = "Under the bridge.";
    // Comment length field; 0 means "C + 1 with the comment inline".
    uint16_t commentField = 0;
};

inline Bytes InputWaypoint(const HostWaypoint& w) {
    Bytes p;
    PutU32(p, w.total);
    PutU32(p, w.position);
    p.insert(p.end(), w.time, w.time + 6);
    PutU32(p, static_cast<uint32_t>(w.latitude));
    PutU32(p, static_cast<uint32_t>(w.longitude));
    PutU32(p, static_cast<uint32_t>(w.elevation));
    p.push_back(w.colour);
    p.push_back(w.symbol);
    PutCounted(p, w.label);
    if (w.commentField != 0) {
        PutU16(p, w.commentField);  // the comment follows in chunks: only its terminator here
        p.push_back(0);
    } else {
        PutU16(p, static_cast<uint16_t>(w.comment.size() + 1));
        p.insert(p.end(), w.comment.begin(), w.comment.end());
        p.push_back(0);
    }
    return p;
}

inline Bytes InputComment(uint16_t chunk, uint16_t count, const std::string& label, const std::string& text) {
    Bytes p;
    PutU16(p, chunk);
    PutU16(p, count);
    PutCounted(p, label);
    PutU16(p, static_cast<uint16_t>(text.size() + 1));
    p.insert(p.end(), text.begin(), text.end());
    p.push_back(0);
    return p;
}

inline Bytes WaypointRequestAll(bool continuation) {
    Bytes p(15, 0);
    p[1] = continuation ? 0xFF : 0;
    return p;
}

inline Bytes WaypointRequestNamed(const std::string& name, bool continuation) {
    Bytes p(14, 0);
    p[0] = 1;
    p[1] = continuation ? 0xFF : 0;
    PutCounted(p, name);
    return p;
}

inline Bytes FileRequest(const std::string& path) {
    Bytes p{2, static_cast<uint8_t>(path.size())};
    p.insert(p.end(), path.begin(), path.end());
    return p;
}

inline Bytes TransferAck(uint16_t id, uint16_t checksum) {
    Bytes p;
    PutU16(p, id);
    PutU16(p, checksum);
    return p;
}

// Output reports (report id 0, then the packet) of a frame, as the host's transport writes them.
inline std::vector<Bytes> OutputReports(const Bytes& frame, size_t outputLength = 65) {
    std::vector<Bytes> reports;
    for (const auto& packet : dmGantry::strata::SplitIntoPackets(frame, outputLength - 1)) {
        Bytes report(1, 0);
        report.insert(report.end(), packet.get(), packet.get() + outputLength - 1);
        reports.push_back(report);
    }
    return reports;
}

// Reassembles input reports into frames. Throws std::runtime_error on a malformed report and
// passes on the frame validator's exceptions.
class FrameAssembler {
public:
    explicit FrameAssembler(size_t inputLength = 65) : inputLength_(inputLength) {}

    // True when the report completed a frame, which is then in `frame`.
    bool Take(const Bytes& report, ValidatedFrame& frame) {
        if (report.size() != inputLength_) throw std::runtime_error("An input report had the wrong length.");
        if (report[0] != 0) throw std::runtime_error("An input report had a non-zero report id.");
        if (report[1] != 0x00 && report[1] != 0x20) throw std::runtime_error("An input report had a bad marker.");
        size_t count = report[2];
        if (count > inputLength_ - 3) throw std::runtime_error("An input report claimed too many bytes.");
        lastCount_ = count;
        buffer_.insert(buffer_.end(), report.begin() + 3, report.begin() + 3 + static_cast<std::ptrdiff_t>(count));
        if (buffer_.size() < dmGantry::strata::kFrameOverhead) return false;
        ValidatedFrame f;
        try {
            f = dmGantry::strata::ValidateFrame(buffer_.data(), buffer_.size());
        } catch (...) {
            buffer_.clear();
            throw;
        }
        if (!f.complete) return false;
        buffer_.clear();
        frame = f;
        return true;
    }
    size_t LastCount() const { return lastCount_; }

private:
    size_t inputLength_;
    size_t lastCount_ = 0;
    Bytes buffer_;
};

}  // namespace simtest

#endif
