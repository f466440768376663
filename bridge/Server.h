// qxlinkd's network loop: one thread running Boost.Asio, listening on loopback only, serving
// GET /status to any origin and the WebSocket to approved origins, one Session per WebSocket.
// Nothing here waits on a receiver: calls go to the sessions' workers and their replies come
// back as posted handlers. The loop is the only thread that touches sockets.
//
// Limits, each answered rather than suffered: a bounded number of open connections (when full,
// the WebSocket longest without a call, and not holding the receiver, is closed to make room;
// when none can be, 503), a quarter of them for one site's pages, a deadline to send a request
// (closed), 8 KiB of headers (431), 1 MiB per WebSocket message (closed with "message too
// big"), about 1 MiB of replies waiting for one page (it is read no further until it takes
// them), a second and 64 KiB of what a peer sends after its answer, and an idle time-out with
// pings, which ends half-open connections.
#ifndef QX_BRIDGE_SERVER_H
#define QX_BRIDGE_SERVER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qxbridge {

class Connection;

extern const uint16_t kDefaultPort;

struct ServerOptions {
    uint16_t port = 0;               // 0: a port of the system's choice on 127.0.0.1, then ::1
    std::vector<int> inheritedSockets;  // listening sockets from socket activation; port unused
    std::string sitesPath;           // the approved-sites file
    size_t maxConnections = 64;
    size_t maxMessageBytes = 1024 * 1024;
    std::chrono::seconds requestTimeout{10};
    std::chrono::seconds idleTimeout{60};
    std::chrono::seconds idleExit{0};  // 0: never; otherwise exit after this long with no connection
};

class Server {
public:
    // Binds or adopts the listening sockets; throws std::runtime_error with a sentence when a
    // socket cannot be had or an inherited one is not on a loopback address.
    explicit Server(const ServerOptions& options);
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // "127.0.0.1:PORT" and "[::1]:PORT" for each socket listened on.
    std::vector<std::string> Endpoints() const;
    uint16_t Port() const;

    // Runs the loop on the calling thread until SIGINT, SIGTERM, Stop or the idle exit, then
    // closes every connection and lets the sessions end.
    void Run();
    // Thread-safe.
    void Stop();

private:
    friend class Connection;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qxbridge

#endif
