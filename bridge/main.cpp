// qxlinkd: lets web pages on the sites the user approved reach the GPS receiver through a
// loopback WebSocket. In the foreground for page developers; as a systemd user service it is
// started by its socket and exits after an idle period; on Windows the logon start-up entry
// starts it, with no window, and `qxlinkd --stop` ends it.
#include <time.h>

#include <iostream>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "ApprovedSites.h"
#include "LinkedDeviceLibrary.h"
#include "Server.h"
#include "ServiceHost.h"

int main(int argc, char** argv) {
    qxbridge::ConnectStandardStreams();
    qxbridge::ServerOptions options;
    int port = qxbridge::kDefaultPort;
    int idleExit = 0;
    int idleTimeout = 60;
    int requestTimeout = 10;
    bool stop = false;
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
    app.add_flag("--stop", stop, "Stop the copy of qxlinkd that serves --port, and wait until it has ended");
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
    if (stop) {
        std::string message;
        int status = qxbridge::StopRunningService(options.port ? options.port : qxbridge::kDefaultPort, message);
        (status == 0 ? std::cout : std::cerr) << "qxlinkd: " << message << std::endl;
        return status;
    }
    options.idleExit = std::chrono::seconds(idleExit);
    options.idleTimeout = std::chrono::seconds(idleTimeout);
    options.requestTimeout = std::chrono::seconds(requestTimeout);
    options.inheritedSockets = qxbridge::TakeInheritedSockets();
    options.sitesPath = qxbridge::ApprovedSitesPath();
    // Settled before any receiver thread reads the clock (glibc sets it up lazily, unguarded).
    tzset();
    qxplugin::UseLinkedDeviceLibrary();

    // Everything of the service has ended, its claim on the port included, when this returns.
    auto serve = [&]() -> int {
        qxbridge::ServiceInstance instance(options.inheritedSockets.empty() ? options.port : 0);
        std::unique_ptr<qxbridge::Server> server;
        if (!instance.Claimed()) {
            std::cerr << "qxlinkd: " << instance.Problem() << std::endl;
            return 3;
        }
        try {
            server.reset(new qxbridge::Server(options));
            qxbridge::Server* running = server.get();
            if (!instance.Serve(server->Port(), [running] { running->Stop(); })) {
                std::cerr << "qxlinkd: " << instance.Problem() << std::endl;
                return 3;
            }
            std::cout << "qxlinkd: listening on";
            for (const std::string& endpoint : server->Endpoints()) std::cout << " " << endpoint;
            std::cout << "; approved sites in " << options.sitesPath << std::endl;
            server->Run();
            // Its sessions end with it (each lets go of its receiver); only then does the instance
            // let go of the port's claim, which tells `qxlinkd --stop` that this copy has ended.
            instance.StopServing();
            server.reset();
        } catch (const std::exception& e) {
            instance.StopServing();
            std::cerr << "qxlinkd: " << e.what() << "\n";
            return 1;
        }
        return 0;
    };
    const int status = serve();
    std::cout.flush();
    qxbridge::EndProcess(status);
}
