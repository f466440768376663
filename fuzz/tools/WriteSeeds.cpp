// Writes the binary seed inputs of the protocol targets into fuzz/corpus/<target>/, built from
// the frame codec and the request payloads so that every seed is a well-formed conversation the
// fuzzers start from. The text seeds (markup, GPX, registry files, scripts) are kept by hand.
//
// Usage: fuzz_write_seeds <fuzz directory>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include "Checksum.h"
#include "Frame.h"
#include "Requests.h"
#include "StrataWaypoint.h"

using namespace dmGantry;
using namespace dmGantry::strata;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds protocol frames, wraps them in the input format of the fuzz target they are for, and
// writes each result to a file below g_root. Functions such as OutputWaypoint lay out one receiver
// payload and pass it through ReceiverFrame. ParserStream and HostReports then put a settings byte
// first and cut the frames into packets or reports, while the validate_frame seeds are bare
// frames. main sets g_root before the first Write, and a failed write ends the program.
std::string g_root;

void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
    std::string path = g_root + "/corpus/" + target + "/" + name;
    // Opening creates no directories, so the target's corpus directory must already exist; a seed
    // of the same name is overwritten. A failed open is caught by the test after the write.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "The seed %s could not be written.\n", path.c_str());
        std::exit(1);
    }
}

// Any id, as a receiver frames it (the library's encoder takes only the ids it may send).
Bytes ReceiverFrame(uint16_t id, const Bytes& payload) {
    // With a payload of n bytes, the checksum lies at 8 + n and the trailer at 10 + n. A 1-byte
    // payload gives a 13-byte frame, a size field of 5, the checksum at 9 and the trailer at 11.
    // The header checksum needs the first 6 bytes filled in.
    Bytes frame(payload.size() + kFrameOverhead, 0);
    WriteU16(&frame[0], kPreamble);
    WriteU16(&frame[2], id);
    WriteU16(&frame[4], static_cast<uint16_t>(payload.size() + 4));
    WriteU16(&frame[6], Checksum(frame.data(), 6));
    std::memcpy(&frame[8], payload.data(), payload.size());
    WriteU16(&frame[8 + payload.size()], Checksum(payload.data(), payload.size()));
    WriteU16(&frame[10 + payload.size()], kTrailer);
    return frame;
}

void Text(Bytes& payload, size_t offset, const char* text) {
    // The closing zero is not copied; it comes from the caller's zero-filled payload, so the text
    // has to be shorter than its field.
    std::memcpy(&payload[offset], text, std::strlen(text));
}

Bytes OutputVersion(const char* firmware, const char* serial) {
    // The fields start at 4, 36, 68, 100 and 148. Each has 32 bytes except the one at 100, which
    // has 48, and the last ends exactly at 180. The first 4 bytes stay zero.
    Bytes p(180, 0);
    Text(p, 4, "Vantrel");
    Text(p, 36, "QX 320");
    Text(p, 68, firmware);
    Text(p, 100, "QX Series Handheld");
    Text(p, 148, serial);
    return ReceiverFrame(0xA001, p);
}

Bytes OutputWaypoint(uint32_t total, uint32_t position, const char* label, const char* comment) {
    // The fixed part runs up to and including the label length; byte 26 stays 0. The rest is
    // appended, so label HOME with no comment gives 29 + 5 + 2 = 36 payload bytes.
    Bytes p(29, 0);
    WriteU32(&p[0], total);
    WriteU32(&p[4], position);
    p[8] = 124;  // 2024
    p[9] = 5;
    p[10] = 1;
    p[11] = 12;
    p[12] = 34;
    p[13] = 56;
    WriteU32(&p[14], static_cast<uint32_t>(83092000));   // about 47.6 degrees, in 1e-8 radian
    WriteU32(&p[18], static_cast<uint32_t>(14908000));   // about 8.5 degrees
    WriteU32(&p[22], static_cast<uint32_t>(408));
    p[27] = 3;
    p[28] = static_cast<uint8_t>(std::strlen(label) + 1);
    p.insert(p.end(), label, label + std::strlen(label) + 1);
    // An empty comment is sent as length 0 without a closing zero; otherwise the length counts
    // that zero. OutputComment differs: an empty text there still has length 1.
    size_t commentLength = *comment ? std::strlen(comment) + 1 : 0;
    p.push_back(static_cast<uint8_t>(commentLength));
    p.push_back(static_cast<uint8_t>(commentLength >> 8));
    if (commentLength) p.insert(p.end(), comment, comment + commentLength);
    return ReceiverFrame(0xB013, p);
}

Bytes OutputComment(uint16_t chunk, const char* label, const char* text) {
    Bytes p(4, 0);
    WriteU16(&p[0], chunk);
    WriteU16(&p[2], 2);
    p.push_back(static_cast<uint8_t>(std::strlen(label) + 1));
    p.insert(p.end(), label, label + std::strlen(label) + 1);
    uint16_t length = static_cast<uint16_t>(std::strlen(text) + 1);
    p.push_back(static_cast<uint8_t>(length));
    p.push_back(static_cast<uint8_t>(length >> 8));
    p.insert(p.end(), text, text + length);
    return ReceiverFrame(0xB015, p);
}

Bytes TransferComplete(uint8_t status) { return ReceiverFrame(0xAA04, Bytes{status}); }

Bytes TransferError(uint8_t code, const char* text) {
    // One code byte and 128 bytes of text; a text under 128 bytes stays zero-terminated.
    Bytes p(129, 0);
    p[0] = code;
    Text(p, 1, text);
    return ReceiverFrame(0xAA03, p);
}

Bytes TransferAck(uint16_t id, uint16_t checksum) {
    Bytes p(4, 0);
    WriteU16(&p[0], id);
    WriteU16(&p[2], checksum);
    return ReceiverFrame(0xAA00, p);
}

Bytes FileHeader(const char* path, uint32_t size) {
    Bytes p(4, 0);
    WriteU16(&p[0], 1);
    WriteU16(&p[2], 7);
    p.push_back(static_cast<uint8_t>(std::strlen(path) + 1));
    p.insert(p.end(), path, path + std::strlen(path) + 1);
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(size >> (8 * i)));
    // Only a path shorter than 4 characters needs this: with 2 characters the payload has 4 + 1 +
    // 3 + 4 = 12 bytes and is padded with zeros to 14.
    if (p.size() < 14) p.resize(14, 0);
    return ReceiverFrame(0xD022, p);
}

// The parser target's input: settings, then each packet as [op 0][length][packet bytes].
class ParserStream {
public:
    explicit ParserStream(uint8_t settings) { bytes_.push_back(settings); }

    ParserStream& Frame(const Bytes& frame, uint8_t marker = 0x00, size_t packetSize = 64) {
        for (const boost::shared_array<char>& packet : SplitIntoPackets(frame, packetSize)) {
            bytes_.push_back(0);
            bytes_.push_back(static_cast<uint8_t>(packetSize));
            const uint8_t* b = reinterpret_cast<const uint8_t*>(packet.get());
            // The marker replaces the packet's own first byte, and the rest is copied unchanged.
            // The single length byte before it limits packetSize to 255.
            bytes_.push_back(marker);
            bytes_.insert(bytes_.end(), b + 1, b + packetSize);
        }
        return *this;
    }
    ParserStream& Raw(const Bytes& packet) {
        bytes_.push_back(0);
        bytes_.push_back(static_cast<uint8_t>(packet.size()));
        bytes_.insert(bytes_.end(), packet.begin(), packet.end());
        return *this;
    }
    ParserStream& Op(uint8_t op, int times = 1) {
        for (int i = 0; i < times; ++i) bytes_.push_back(op);
        return *this;
    }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

// The firmware target's input: settings, then whole output reports.
class HostReports {
public:
    // reportLength must agree with bit 0 of the settings, because the firmware target cuts its
    // input into 17-byte reports when the bit is set and 65-byte ones otherwise; a mismatch would
    // shift the report boundaries.
    HostReports(uint8_t settings, size_t reportLength) : reportLength_(reportLength) {
        bytes_.push_back(settings);
    }
    HostReports& Frame(uint16_t id, const Bytes& payload) {
        for (const boost::shared_array<char>& packet :
             SplitIntoPackets(EncodeFrame(id, payload).bytes, reportLength_ - 1)) {
            bytes_.push_back(0);
            bytes_.insert(bytes_.end(), packet.get(), packet.get() + reportLength_ - 1);
        }
        return *this;
    }
    const Bytes& bytes() const { return bytes_; }

private:
    size_t reportLength_;
    Bytes bytes_;
};

boost::shared_ptr<Waypoint> SampleWaypoint(const char* label, const char* comment) {
    boost::shared_ptr<StrataWaypoint> waypoint(new StrataWaypoint());
    WaypointLimitSettings limits;
    limits.writable = true;
    limits.maxLabelLength = 20;
    limits.supportsComment = true;
    limits.maxCommentLength = 500;
    limits.supportsElevation = true;
    limits.supportedSymbols = {0, 1, 2, 3};
    waypoint->Configure(limits);
    waypoint->SetLabel(icu::UnicodeString(label));
    waypoint->SetLatitude(47.99234);
    waypoint->SetLongitude(7.84512);
    waypoint->SetElevation(-12);
    waypoint->SetSymbol(2);
    waypoint->SetComment(icu::UnicodeString(comment));
    return waypoint;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s <fuzz directory>\n", argv[0]);
        return 2;
    }
    g_root = argv[1];

    // ---- parser_stream ----
    Write("parser_stream", "identification",
          ParserStream(0).Frame(OutputVersion("2.5.127424", "QX000123")).bytes());
    Write("parser_stream", "identification_marker_0x20",
          ParserStream(0).Frame(OutputVersion("2.5.126695", "QX9"), 0x20).bytes());
    // HOME is sent without an inline comment and directly before its two comment frames, chunks 0
    // and 1 under the same label; Transfer Complete comes after them.
    Write("parser_stream", "download_with_comments",
          ParserStream(0)
              .Frame(OutputVersion("2.5.0", "QX000123"))
              .Frame(OutputWaypoint(2, 1, "GC8VQ1A", "A quick find at the old water mill."))
              .Frame(OutputWaypoint(2, 2, "HOME", ""))
              .Frame(OutputComment(0, "HOME", "First part of a long comment, "))
              .Frame(OutputComment(1, "HOME", "and its second part."))
              .Frame(TransferComplete(1))
              .bytes());
    Write("parser_stream", "upload_answers",
          ParserStream(4)
              .Frame(OutputVersion("2.6.200000", "QX000777"))
              .Frame(TransferAck(0xB014, 0x1234))
              .Frame(TransferAck(0xA001, 0))
              .Frame(TransferError(2, "The receiver could not store the waypoint."))
              .Frame(TransferComplete(3))
              .bytes());
    Write("parser_stream", "file_header_and_unsupported",
          ParserStream(0)
              .Frame(FileHeader("/maps/base.img", 4096))
              .Frame(ReceiverFrame(0xB033, Bytes(20, 1)))
              .Frame(ReceiverFrame(0xA010, Bytes(40, 0)))
              .bytes());
    Write("parser_stream", "failures_then_completion",
          ParserStream(0).Op(5, 6).Op(6, 4).Op(5, 2).Op(7).Op(6, 10).bytes());
    // Of the raw packets, the first has a count of 0 although a byte follows, the second ends
    // before its count, the third starts with 1 instead of 0x00 or 0x20, and the fourth claims 9
    // bytes but holds 2. Well-formed frames follow.
    Write("parser_stream", "malformed_packets",
          ParserStream(2)
              .Raw(Bytes{0x00, 0x00, 0x55})
              .Raw(Bytes{0x00})
              .Raw(Bytes{0x01, 0x02, 0xDB, 0xFE})
              .Raw(Bytes{0x00, 0x09, 0xDB, 0xFE})
              .Frame(TransferComplete(0), 0x00, 9)
              .Frame(ReceiverFrame(0xB012, Bytes(4, 0)))
              .bytes());

    // ---- validate_frame ----
    Write("validate_frame", "version", OutputVersion("2.5.127424", "QX000123"));
    Write("validate_frame", "transfer_ack", TransferAck(0xB014, 0xBEEF));
    Write("validate_frame", "waypoint", OutputWaypoint(1, 1, "GC8VQ1A", "Comment"));
    Bytes truncated = TransferError(1, "Memory full.");
    // The whole frame has 129 + 12 = 141 bytes. Cut to 60, it keeps an intact header whose size
    // asks for more bytes than the buffer holds, the incomplete case of the target.
    truncated.resize(60);
    Write("validate_frame", "truncated", truncated);
    Bytes trailing = TransferComplete(2);
    trailing.insert(trailing.end(), {0xDB, 0xFE, 0x04});
    Write("validate_frame", "bytes_after_frame", trailing);

    // ---- sim_firmware ----
    boost::shared_ptr<Waypoint> cache = SampleWaypoint(
        "GC8VQ1A", "A quick find at the old water mill - perfect for a Sunday walk. Park at the "
                   "church and follow the stream upwards for about 400 m. The cache is a small "
                   "lock and lock box; please re-hide it exactly as found, muggles pass often.");
    {
        HostReports reports(0, 65);
        reports.Frame(0xA001, Bytes());
        Payload input = InputWaypointPayload(*cache, 1, 1, true);
        reports.Frame(0xB014, input);
        for (const Payload& chunk : InputCommentPayloads(*cache)) reports.Frame(0xB016, chunk);
        Write("sim_firmware", "version_and_upload", reports.bytes());
    }
    // Settings 16 lowers the firmware's label limit to 6, which the 7 characters of GC8VQ1A
    // exceed.
    Write("sim_firmware", "upload_without_continuation",
          HostReports(16, 65).Frame(0xB014, InputWaypointPayload(*cache, 2, 1, false)).bytes());
    // Settings 128 makes the target store HOME, CACHE2 and the file /maps/base.img beforehand, so
    // both names requested here exist.
    Write("sim_firmware", "download_all",
          HostReports(128, 65)
              .Frame(0xB012, AllWaypointsRequestPayload(true))
              .Frame(0xAA00, TransferAckPayload(0xB013, 0))
              .Frame(0xB012, WaypointRequestPayload(icu::UnicodeString("HOME"), true))
              .Frame(0xD021, FileRequestPayload(icu::UnicodeString("/maps/base.img")))
              .bytes());
    // The four bits select 17-byte output reports, 9-byte input reports, marker 0x20 and at most 5
    // frame bytes per report.
    Write("sim_firmware", "short_reports_named_command",
          HostReports(1 | 2 | 4 | 64, 17)
              .Frame(0xA001, Bytes())
              .Frame(0xB005, NamedWaypointCommandPayload(icu::UnicodeString("GOTO HOME")))
              .bytes());
    return 0;
}
