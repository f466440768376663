// qxlinkd: lets web pages on the sites the user approved reach the GPS receiver through a
// loopback WebSocket. In the foreground for page developers; as a systemd user service it is
// started by its socket and exits after an idle period.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "ApprovedSites.h"
#include "LinkedDeviceLibrary.h"
#include "Server.h"

namespace {

constexpr int kFirstInheritedSocket = 3;  // the service manager's convention

// Listening sockets handed over by socket activation, if they are meant for this process.
std::vector<int> InheritedSockets() {
    std::vector<int> sockets;
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    if (pid && count && std::strtol(pid, nullptr, 10) == static_cast<long>(::getpid())) {
        long n = std::strtol(count, nullptr, 10);
        for (long i = 0; i < n && i < 16; ++i) sockets.push_back(kFirstInheritedSocket + static_cast<int>(i));
    }
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    return sockets;
}

}  // namespace

int main(int argc, char** argv) {
    qxbridge::ServerOptions options;
    int port = qxbridge::kDefaultPort;
    int idleExit = 0;
    int idleTimeout = 60;
    int requestTimeout = 10;
    CLI::App app{"Lets web pages on the sites you approved send geocaches and waypoints to your GPS receiver.\n"
                 "Approve a site with 'qxlink sites allow ORIGIN'."};
    app.name("qxlinkd");
    app.set_version_flag("--version", std::string("qxlinkd ") + QXLINKD_VERSION);
    app.add_option("--port", port, "Loopback port to listen on (0: any free port)")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    app.add_option("--idle-exit", idleExit, "Exit after this many seconds without a connection (0: never)")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_option("--idle-timeout", idleTimeout, "Close a connection that stays silent this many seconds")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--request-timeout", requestTimeout, "Seconds a new connection has to send its request")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--max-connections", options.maxConnections, "Connections open at once")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        std::string text = e.what();
        if (!text.empty() && text.back() != '.') text += '.';
        return "qxlinkd: " + text + "\nRun 'qxlinkd --help' for the options.\n";
    });
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int status = app.exit(e);
        return status == 0 ? 0 : 2;
    }

    options.port = static_cast<uint16_t>(port);
    options.idleExit = std::chrono::seconds(idleExit);
    options.idleTimeout = std::chrono::seconds(idleTimeout);
    options.requestTimeout = std::chrono::seconds(requestTimeout);
    options.inheritedSockets = InheritedSockets();
    options.sitesPath = qxbridge::ApprovedSitesPath();
    // Settled before any receiver thread reads the clock (glibc sets it up lazily, unguarded).
    tzset();
    qxplugin::UseLinkedDeviceLibrary();

    try {
        qxbridge::Server server(options);
        std::cout << "qxlinkd: listening on";
        for (const std::string& endpoint : server.Endpoints()) std::cout << " " << endpoint;
        std::cout << "; approved sites in " << options.sitesPath << std::endl;
        server.Run();
    } catch (const std::exception& e) {
        std::cerr << "qxlinkd: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
