// qxbridge-test-receiver: the simulated receiver as the bridge's browser tests and benchmark
// need it, printing exactly what it stored (labels and comments as hex bytes) as JSON.
//
//   receive --bus DIR --name NAME [--transfer-error CODE TEXT] [--unplug-after-waypoints N]
//     plugs in, prints "plugged" and, when standard input closes, unplugs and prints
//     {"stored": [...]} on one line.
//   direct --bus DIR CACHES.json
//     plugs in a receiver of its own and sends the caches through DeviceInterface directly,
//     as a browser plugin would: prints {"milliseconds": M, "errors": [...], "stored": [...]}.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "DeviceInterface.h"
#include "LinkedDeviceLibrary.h"
#include "VirtualBusReceiver.h"

namespace {

using nlohmann::json;

// Gives each byte as two lower-case digits, high half first: 0xB0 becomes "b0". Hex also keeps the
// output printable, since dump() throws on strings that are not valid UTF-8.
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, because a signed char of 0x80 or more would shift to a negative index.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

json Stored(sim::Firmware& firmware) {
    // An explicit array, so a receiver that stored nothing prints [] and not null.
    json stored = json::array();
    for (const sim::StoredWaypoint& w : firmware.Waypoints())
        stored.push_back({{"label", Hex(w.label)},
                          {"latitude", w.LatitudeDegrees()},
                          {"longitude", w.LongitudeDegrees()},
                          {"symbol", w.symbol},
                          {"comment", Hex(w.comment)}});
    return stored;
}

icu::UnicodeString U(const json& value) {
    return icu::UnicodeString::fromUTF8(value.is_string() ? value.get<std::string>() : std::string());
}

// The device library finds the virtual bus through the environment.
#if defined(_WIN32)
void UseBus(const std::string& bus) { ::_putenv_s("QX_VIRTUAL_BUS", bus.c_str()); }
#else
void UseBus(const std::string& bus) { ::setenv("QX_VIRTUAL_BUS", bus.c_str(), 1); }
#endif

int Usage() {
    std::cerr << "Usage: qxbridge-test-receiver receive --bus DIR --name NAME [--transfer-error CODE TEXT] "
                 "[--unplug-after-waypoints N]\n       qxbridge-test-receiver direct --bus DIR CACHES.json\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    std::string mode = argv[1];
    std::string bus, name = "test", file;
    sim::Config config;
    config.identity.modelName = "QX 320";
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--bus" && i + 1 < argc) {
            bus = argv[++i];
        } else if (arg == "--name" && i + 1 < argc) {
            name = argv[++i];
        } else if (arg == "--transfer-error" && i + 2 < argc) {
            config.faults.transferErrorCode = static_cast<uint8_t>(std::atoi(argv[++i]));
            config.faults.transferErrorText = argv[++i];
        } else if (arg == "--unplug-after-waypoints" && i + 1 < argc) {
            config.faults.unplugAfter.messageId = 0xB014;  // Input Waypoint
            config.faults.unplugAfter.occurrence = static_cast<unsigned>(std::atoi(argv[++i]));
        } else if (arg[0] != '-' && file.empty()) {
            file = arg;
        } else {
            return Usage();
        }
    }
    if (bus.empty()) return Usage();
    tzset();
    try {
        if (mode == "receive") {
            sim::VirtualBusReceiver receiver(bus, name, config);
            std::cout << "plugged " << receiver.SocketPath() << std::endl;
            char buffer[256];
            while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
            }
            receiver.Unplug();
            std::cout << json{{"stored", Stored(receiver.GetFirmware())}}.dump() << std::endl;
            return 0;
        }
        if (mode == "direct" && !file.empty()) {
            std::ifstream in(file);
            json caches = json::parse(in);
            UseBus(bus);
            qxplugin::UseLinkedDeviceLibrary();
            sim::VirtualBusReceiver receiver(bus, name, config);
            json errors = json::array();
            double milliseconds = 0;
            {
                qxplugin::DeviceInterface device;
                device.AttachDevice();
                auto start = std::chrono::steady_clock::now();
                for (const json& c : caches)
                    device.AddGeocache(U(c["id"]), U(c["label"]), c["latitude"].get<double>(),
                                       c["longitude"].get<double>(), U(c["type"]), U(c["header"]), U(c["body"]),
                                       U(c["footer"]), c["found"].get<int>());
                milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                for (int n = device.GetErrorCount(); n > 0; --n) {
                    std::string text;
                    errors.push_back(device.GetNextError().toUTF8String(text));
                }
                device.UnattachDevice();
            }
            receiver.Unplug();
            std::cout << json{{"milliseconds", milliseconds}, {"errors", errors}, {"stored", Stored(receiver.GetFirmware())}}
                             .dump()
                      << std::endl;
            return 0;
        }
    } catch (const std::exception& e) {
        std::cerr << "qxbridge-test-receiver: " << e.what() << "\n";
        return 1;
    }
    return Usage();
}
