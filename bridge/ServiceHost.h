// What running as the user's background service means on each platform, for qxlinkd's main:
// ServiceHostPosix.cpp (systemd's user units start it, hand it its sockets and stop it with a
// signal) and ServiceHostWin32.cpp (the logon start-up entry starts it with no window; the
// program itself keeps to one copy per port and listens for `qxlinkd --stop`). Called on the
// main thread.
#ifndef QX_BRIDGE_SERVICE_HOST_H
#define QX_BRIDGE_SERVICE_HOST_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qxbridge {

// Before anything prints: where the program has no streams of its own (Windows starts a
// windowless program without them), those of the console it was started from, if any.
void ConnectStandardStreams();

// Listening sockets handed over by the service manager for this process; none on Windows.
std::vector<int> TakeInheritedSockets();

// The service's claim on a port for as long as it runs: a second copy asked for the same port
// is told at once that one runs already, and the running copy hears stop requests.
class ServiceInstance {
public:
    // `requestedPort` 0: the port is any free one, which no other copy can have, so the claim is
    // made by Serve once it is known.
    explicit ServiceInstance(uint16_t requestedPort);
    ~ServiceInstance();
    ServiceInstance(const ServiceInstance&) = delete;
    ServiceInstance& operator=(const ServiceInstance&) = delete;

    // False when another copy runs for the port: `Problem()` says so in a sentence.
    bool Claimed() const { return problem_.empty(); }
    const std::string& Problem() const { return problem_; }

    // Once the sockets are bound: from now on a stop request for `boundPort` calls `stop` (from
    // another thread; it must be thread-safe). False, with `Problem()` set, when that fails.
    bool Serve(uint16_t boundPort, std::function<void()> stop);
    // No more stop requests reach `stop` from here on; called before what `stop` stops goes away.
    // The claim itself lasts until the destructor, so that a copy asked to stop is seen to have
    // ended only once it has let go of everything.
    void StopServing();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string problem_;
};

// Ends the process once the service has shut down cleanly (its sessions ended, every receiver let
// go, the port's claim released). On Windows the libraries' own unload is not waited for: after a
// long run of sessions it held the exiting process for minutes under wine, one thread left
// waiting (the device library's static receiver reaper joins its worker there, a worker the exit
// has already ended: a likely cause, not a proven one).
[[noreturn]] void EndProcess(int status);

// `qxlinkd --stop`: asks the copy serving `port` to stop and waits until it has ended (its
// pages' calls finish first, about twenty seconds at most). 0 when it stopped or none ran, with
// a sentence in `message` either way.
int StopRunningService(uint16_t port, std::string& message);

}  // namespace qxbridge

#endif
