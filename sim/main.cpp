// qx-receiver-sim: plugs one simulated QX receiver into a virtual bus until SIGINT or SIGTERM
// (or until one of its faults unplugs it), then unplugs it and reports what it stored and every
// protocol violation it saw.
#include <cstdio>
#include <exception>
#include <memory>
#include <iostream>
#include <string>
#include <vector>

#include "ByteString.h"
#include "SimOptions.h"
#include "StopSignal.h"
#include "VirtualBusReceiver.h"

namespace {

// The receiver's ISO-8859-1 as UTF-8 for the terminal, padded to `width` characters.
std::string TerminalText(const std::string& stored, std::size_t width = 0) {
    std::string out;
    UnicodeStrUtils::DecodeLatin1(stored.data(), stored.size()).toUTF8String(out);
    // Counts the stored bytes because each is one character, which does not hold for UTF-8: "Café"
    // has 4 stored bytes but 5 in out, and a width of 32 adds 28 spaces. Longer text is not cut.
    if (stored.size() < width) out.append(width - stored.size(), ' ');
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    sim::SimOptions options;
    switch (sim::ParseCommandLine(argc, argv, options, std::cout, std::cerr)) {
    case sim::CommandLine::Help: return 0;
    case sim::CommandLine::Refused: return 2;
    case sim::CommandLine::Run: break;
    }

    std::unique_ptr<sim::StopSignal> stop;
    try {
        stop.reset(new sim::StopSignal());
    } catch (const std::exception& e) {
        std::cerr << "qx-receiver-sim: " << e.what() << "\n";
        return 1;
    }

    try {
        sim::BusOptions busOptions;
        busOptions.acceptBuffers = options.acceptBuffers;
        sim::HidStrings strings = sim::HidStrings::FromIdentity(options.config.identity);
        if (!options.product.empty()) strings.product = options.product;
        busOptions.strings = strings;
        sim::StopSignal* signal = stop.get();
        busOptions.onUnplugged = [signal] { signal->Unplugged(); };
        sim::VirtualBusReceiver receiver(options.bus, options.name, options.config, busOptions);
        for (const sim::StoredWaypoint& w : options.waypoints) receiver.GetFirmware().StoreWaypoint(w);
        std::cout << "qx-receiver-sim: plugged in at " << receiver.SocketPath() << " as " << receiver.InstanceId()
                  << std::endl;

        stop->Wait();
        receiver.Unplug();

        sim::Firmware& firmware = receiver.GetFirmware();
        std::vector<sim::StoredWaypoint> stored = firmware.Waypoints();
        std::cout << "qx-receiver-sim: unplugged; " << stored.size() << " waypoint(s) stored\n";
        for (const sim::StoredWaypoint& w : stored)
            std::printf("  %s %11.6f %11.6f %6d  symbol %3u  comment %zu bytes\n", TerminalText(w.label, 32).c_str(),
                        w.LatitudeDegrees(), w.LongitudeDegrees(), w.elevation, w.symbol, w.comment.size());
        std::vector<sim::Violation> violations = firmware.Violations();
        for (const sim::Violation& v : violations)
            std::cerr << "qx-receiver-sim: protocol violation (" << sim::ViolationKindName(v.kind) << "): " << v.text
                      << "\n";
        std::fflush(stdout);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "qx-receiver-sim: " << e.what() << "\n";
        return 1;
    }
}
