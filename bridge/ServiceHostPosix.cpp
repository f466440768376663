#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>

#include "ServiceHost.h"

namespace qxbridge {

namespace {

constexpr int kFirstInheritedSocket = 3;  // the service manager's convention

}  // namespace

struct ServiceInstance::Impl {};

void ConnectStandardStreams() {}

std::vector<int> TakeInheritedSockets() {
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

// A second copy finds the port taken when it binds, and says so; SIGTERM stops the running one
// (the Server listens for it itself).
ServiceInstance::ServiceInstance(uint16_t) {}
ServiceInstance::~ServiceInstance() = default;
bool ServiceInstance::Serve(uint16_t, std::function<void()>) { return true; }
void ServiceInstance::StopServing() {}

void EndProcess(int status) { std::exit(status); }

int StopRunningService(uint16_t, std::string& message) {
    message = "On this system the service is stopped with 'systemctl --user stop qxlinkd', or with Ctrl+C where it "
              "runs in the foreground.";
    return 2;
}

}  // namespace qxbridge
