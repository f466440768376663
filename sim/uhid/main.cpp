// qx-receiver-uhid: plugs one simulated QX receiver into the kernel through /dev/uhid, so that
// every HID program on the machine sees it, until SIGINT or SIGTERM (or until one of its faults
// unplugs it); then unplugs it and reports what it stored and every protocol violation it saw.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/program_options.hpp>
#include "HidrawNodeWatch.h"
#include "UhidReceiver.h"

namespace po = boost::program_options;

namespace {

// Parses with base 0, so decimal, 0x-prefixed hexadecimal and leading-zero octal are taken:
// "0x1234" gives 4660 and "010" gives 8. The caller's casts to uint32_t rely on the 16-bit limit
// enforced here.
unsigned long ParseId(const std::string& text, const char* what) {
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so a stale value would make
    // a good number look bad.
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    // Empty text needs its own test, because strtoul then leaves end on the terminator just as a
    // full parse does. "12ab" stops at the 'a' and "65536" exceeds the range; both are refused.
    if (text.empty() || *end != '\0' || errno != 0 || value > 0xFFFF)
        throw std::invalid_argument("The " + std::string(what) + " \"" + text + "\" is not a 16-bit number.");
    return value;
}

// Wakes the poll in Run by adding one to the eventfd counter. It runs with the firmware's lock
// held, so it does no unplugging itself; Run does that on its own thread.
void Signal(int fd) {
    // An eventfd write must carry a full 8-byte integer.
    const uint64_t one = 1;
    ssize_t written;
    do {
        written = ::write(fd, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
}

// Returns 0 after a clean run or the help text and 3 when the firmware recorded protocol
// violations; failures leave as exceptions, which main turns into 1.
int Run(int argc, char** argv) {
    std::string name, serial, vendor, product, uhidPath;
    po::options_description options("Options");
    options.add_options()
        ("help,h", "show this help")
        ("name", po::value<std::string>(&name)->default_value("Vantrel QX Receiver"), "HID device name (the product string)")
        ("serial", po::value<std::string>(&serial)->default_value("QX000123"), "serial number (HID unique id and receiver identity)")
        ("vendor", po::value<std::string>(&vendor)->default_value(std::to_string(QX_RECEIVER_VENDOR_ID)), "USB vendor id")
        ("product", po::value<std::string>(&product)->default_value(std::to_string(QX_RECEIVER_PRODUCT_ID)), "USB product id")
        ("uhid", po::value<std::string>(&uhidPath)->default_value("/dev/uhid"), "the kernel's uhid device");
    po::variables_map values;
    po::store(po::parse_command_line(argc, argv, options), values);
    // notify is what stores the values into the strings above; before it they are still empty,
    // even where a default exists.
    po::notify(values);
    if (values.count("help")) {
        std::cout << "Usage: qx-receiver-uhid [options]\n" << options;
        return 0;
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before the receiver is created, since new threads inherit the mask. With an
    // unblocked thread, SIGINT could kill the process before the unplugging and the report;
    // blocked, it stays pending until signalFd is polled.
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) throw std::runtime_error("The signals could not be blocked.");
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    const int unplugFd = ::eventfd(0, EFD_CLOEXEC);
    if (signalFd < 0 || unplugFd < 0) throw std::runtime_error("The wake-up descriptors could not be created.");

    sim::Config config;
    config.identity.serial = serial;
    sim::uhid::DeviceDescription description;
    description.name = name;
    description.serial = serial;
    description.vendor = static_cast<uint32_t>(ParseId(vendor, "vendor id"));
    description.product = static_cast<uint32_t>(ParseId(product, "product id"));

    // Watching before plugging in, so that the node's arrival cannot be missed.
    sim::uhid::HidrawNodeWatch nodes;
    sim::uhid::UhidReceiver receiver(config, description, [unplugFd] { Signal(unplugFd); }, uhidPath);
    sim::Firmware& firmware = receiver.GetFirmware();
    dmGantry::platform::HidInterfacePath node;
    // A missing node is not an error: it changes just the message, and the receiver stays plugged
    // in.
    if (nodes.Ready() && nodes.WaitForNode(name, node, 10000)) {
        std::printf("Plugged in a QX receiver named \"%s\" with serial number %s as %s.\n", name.c_str(),
                    serial.c_str(), node.devicePath.c_str());
    } else {
        std::printf("Plugged in a QX receiver named \"%s\" with serial number %s through %s; its hidraw node "
                    "was not seen.\n", name.c_str(), serial.c_str(), uhidPath.c_str());
    }
    // Output to a pipe or file is fully buffered, so without the flush a waiting program would not
    // see the message until exit.
    std::fflush(stdout);

    pollfd fds[2] = {{signalFd, POLLIN, 0}, {unplugFd, POLLIN, 0}};
    // Waits without a timeout for either descriptor. Neither is read afterwards, because a single
    // wake-up ends the run whatever its source.
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {}
    receiver.Unplug();

    std::printf("Unplugged. The receiver stored %zu waypoint(s).\n", firmware.Waypoints().size());
    for (const sim::StoredWaypoint& waypoint : firmware.Waypoints())
        std::printf("  %s (%.6f, %.6f) %s\n", waypoint.label.c_str(), waypoint.LatitudeDegrees(),
                    waypoint.LongitudeDegrees(), waypoint.comment.c_str());
    // Kept in a variable because both the listing and the exit status depend on it.
    const auto violations = firmware.Violations();
    for (const sim::Violation& violation : violations)
        std::printf("Protocol violation (%s): %s\n", sim::ViolationKindName(violation.kind), violation.text.c_str());
    ::close(signalFd);
    ::close(unplugFd);
    return violations.empty() ? 0 : 3;
}

}  // namespace

// Turns every std::exception, bad command-line options included, into one line on stderr and exit
// status 1.
int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qx-receiver-uhid: %s\n", e.what());
        return 1;
    }
}
