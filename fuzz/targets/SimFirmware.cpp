// The simulated receiver's firmware taking whatever output reports a host sends.
//
// Input: one settings byte (report lengths, packet marker, small frame pieces, dropped
// acknowledgements, a tiny memory, stored waypoints and files to download), then the output
// reports, each as long as the configured output report; a shorter remainder at the end is
// sent as a short report. The firmware must answer only with reports of its input length that
// carry whole, well-formed frames of ids a receiver sends, and describe every violation it
// records in a sentence.
#include <cstring>
#include <string>
#include <vector>

#include "Firmware.h"
#include "Frame.h"
#include "FuzzTarget.h"
#include "MessageIds.h"

namespace {

struct Sink {
    uint16_t reportLength = 0;
    uint8_t marker = 0;
    std::vector<uint8_t> frame;  // the frame being received from the firmware
    size_t frames = 0;

    void Take(const uint8_t* report, size_t length) {
        QX_FUZZ_CHECK(length == reportLength,
                      "The receiver sent an input report of another length than its own.");
        QX_FUZZ_CHECK(report[0] == 0, "The receiver sent an input report with a report id.");
        QX_FUZZ_CHECK(report[1] == marker, "The receiver sent a packet with another marker.");
        size_t count = report[2];
        QX_FUZZ_CHECK(count >= 1 && count <= length - 3,
                      "The receiver sent a packet whose count does not fit the report.");
        frame.insert(frame.end(), report + 3, report + 3 + count);
        if (frame.size() < dmGantry::strata::kFrameOverhead) return;
        dmGantry::strata::ValidatedFrame validated{false, 0, {}, 0};
        try {
            validated = dmGantry::strata::ValidateFrame(frame.data(), frame.size());
        } catch (const std::exception&) {
            QX_FUZZ_CHECK(false, "The receiver sent a malformed frame.");
        }
        if (!validated.complete) return;
        QX_FUZZ_CHECK(frame.size() == validated.payload.size() + dmGantry::strata::kFrameOverhead,
                      "The receiver sent bytes after a frame within the same packet.");
        frame.clear();
        ++frames;
    }
};

}  // namespace

QX_FUZZ_TARGET(sim_firmware) {
    if (size == 0) return;
    const uint8_t settings = data[0];
    sim::Config config;
    config.outputReportLength = (settings & 1) ? 17 : 65;
    config.inputReportLength = (settings & 2) ? 9 : 65;
    config.marker = (settings & 4) ? 0x20 : 0x00;
    // No timers and so no worker thread: a thread made per input made the process grow by
    // about 200 bytes an input (kept by the sanitizers' runtime, not by the firmware).
    config.navigationInterval = boost::chrono::milliseconds(0);
    config.timers = false;
    config.capacity = (settings & 8) ? 2 : 1000;
    config.maxLabelLength = (settings & 16) ? 6 : 32;
    config.faults.dropAcks = (settings & 32) != 0;
    config.faults.maxFrameBytesPerReport = (settings & 64) ? 5 : 0;
    config.refusedLabels.insert("REFUSED");

    Sink sink;
    sink.reportLength = config.inputReportLength;
    sink.marker = config.marker;
    {
        sim::Firmware firmware(config, [&sink](const uint8_t* report, size_t length) {
            sink.Take(report, length);
        });
        if (settings & 128) {
            sim::StoredWaypoint stored;
            stored.label = "HOME";
            stored.comment = std::string(300, 'c');
            stored.latitude = sim::StoredWaypoint::FromDegrees(47.5);
            firmware.StoreWaypoint(stored);
            stored.label = "CACHE2";
            stored.comment.clear();
            firmware.StoreWaypoint(stored);
            firmware.AddFile("/maps/base.img", 4096);
        }
        size_t at = 1;
        while (at < size) {
            size_t length = config.outputReportLength;
            if (length > size - at) length = size - at;
            std::vector<uint8_t> report(data + at, data + at + length);  // exact, for overreads
            at += length;
            firmware.TakeOutputReport(report.data(), report.size());
            QX_FUZZ_CHECK(sink.frame.empty(), "The receiver left a frame unfinished after a report.");
        }
        sim::FirmwareStats stats = firmware.Stats();
        // One report may carry several short frames, but every frame needs its 8-byte header
        // out of the bytes sent.
        QX_FUZZ_CHECK(stats.framesTaken * 8 <= size && stats.reportsTaken <= size,
                      "The receiver counted more frames or reports than the bytes sent can hold.");
        for (const sim::Violation& violation : firmware.Violations())
            QX_FUZZ_CHECK(!violation.text.empty() && violation.text.back() == '.',
                          "The receiver recorded a violation without a whole sentence.");
        for (const sim::StoredWaypoint& waypoint : firmware.Waypoints())
            QX_FUZZ_CHECK(waypoint.label.size() <= config.maxLabelLength || waypoint.label == "HOME" ||
                              waypoint.label == "CACHE2",
                          "The receiver stored a label longer than it takes.");
        QX_FUZZ_CHECK(firmware.Waypoints().size() <= config.capacity + 2,
                      "The receiver stored more waypoints than it has room for.");
    }
}
