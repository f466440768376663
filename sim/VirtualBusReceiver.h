// A simulated receiver plugged into a virtual bus: one listening SOCK_SEQPACKET socket
// <bus>/<name>.qxr (on Windows: a loopback TCP port named in the file <bus>\<name>.qxr,
// VirtualBusReceiverTcp.cpp) that answers the bus hellos with the receiver's description, takes BUFFERS
// requests on control connections and pumps whole reports between stream connections and the
// Firmware. Input reports go to every open stream connection.
//
// Threads: one I/O thread (poll with an eventfd wake) started by the constructor; the public
// operations may be called from any thread except from inside the firmware's sink. Unplug blocks
// until the socket is gone and every connection is closed (immediately, as poll is woken).
#ifndef QX_SIM_VIRTUAL_BUS_RECEIVER_H
#define QX_SIM_VIRTUAL_BUS_RECEIVER_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "Firmware.h"
#if !defined(_WIN32)
#include "UniqueFd.h"
#endif

namespace sim {

#if !defined(_WIN32)
using dmGantry::UniqueFd;
#endif

// The HID strings of the description; an unset one is left out.
struct HidStrings {
    boost::optional<std::string> manufacturer;
    boost::optional<std::string> product;
    boost::optional<std::string> serial;

    static HidStrings FromIdentity(const Identity& identity);
};

struct BusOptions {
    bool acceptBuffers = true;  // answer every BUFFERS request with OK, or refuse all
    boost::optional<HidStrings> strings;  // unset: taken from the firmware's identity
    std::function<void()> onUnplugged;  // called once on the I/O thread after the unplug
};

// "HID\VID_xxxx&PID_xxxx\<name>" with the build's accepted ids.
std::string InstanceIdFor(const std::string& name);

class VirtualBusReceiver {
public:
    // Creates <busDirectory>/<name>.qxr (replacing a stale socket nobody listens on) and starts
    // serving. Throws std::runtime_error with the reason when the socket cannot be set up.
    VirtualBusReceiver(const std::string& busDirectory, const std::string& name, const Config& config = Config(),
                       const BusOptions& options = BusOptions());
    ~VirtualBusReceiver();  // unplugs

    VirtualBusReceiver(const VirtualBusReceiver&) = delete;
    VirtualBusReceiver& operator=(const VirtualBusReceiver&) = delete;

    Firmware& GetFirmware() { return *firmware_; }
    const std::string& SocketPath() const { return socketPath_; }
    const std::string& InstanceId() const { return instanceId_; }
    std::string Description() const;

    void SetAcceptBuffers(bool accept);
    // Removes the socket and closes every connection. Idempotent.
    void Unplug();
    bool IsPlugged() const;
    // Blocks until the receiver is unplugged (by Unplug or its own fault); false on time-out.
    bool WaitUntilUnplugged(boost::chrono::milliseconds timeout) const;

private:
    struct Connection;
    enum class ConnectionKind { AwaitingHello, Control, Stream, Probe };

    // Each form's own (VirtualBusReceiver.cpp, VirtualBusReceiverTcp.cpp): the sockets.
    void Run();
    void Wake();
    void Accept();
    bool Serve(Connection& connection);   // false: close it
    bool Flush(Connection& connection);   // false: close it
    void Shutdown();

    // Shared by both forms (VirtualBusReceiverCommon.cpp): the protocol above the socket.
    void BuildDescription(const Config& config, const BusOptions& options);  // constructor
    // Constructor, once the socket is ready: builds the firmware and starts the I/O thread.
    void StartServing(const Config& config);
    void OnFirmwareReport(const uint8_t* report, size_t length);
    void OnFirmwareUnplug();
    void MarkIoThread();  // I/O thread, first
    // I/O thread: the input reports not yet handed out; false once an unplug is asked for.
    bool TakeOutgoing(std::deque<std::vector<uint8_t> >& reports);
    // I/O thread: one whole message from a connection of that kind, which a hello sets. Fills
    // reply with the message to send back (unframed), or leaves it empty; false: close it.
    bool HandleMessage(ConnectionKind& kind, const uint8_t* message, size_t length, std::vector<uint8_t>& reply);
    // I/O thread, last, once the socket and the connections are closed.
    void FinishUnplug();

    std::string socketPath_;
    std::string instanceId_;
    std::string description_;
    uint16_t inputLength_;
    uint16_t outputLength_;
    std::atomic<bool> acceptBuffers_;
    std::function<void()> onUnplugged_;

#if defined(_WIN32)
    // Windows form (loopback TCP): the listening socket, the I/O thread's wake-up socket and
    // the port written into the receiver's file.
    struct Sockets;
    std::unique_ptr<Sockets> sockets_;
#else
    UniqueFd listenFd_;
    UniqueFd wakeFd_;
    dev_t socketDevice_ = 0;  // to remove only our own socket when unplugging
    ino_t socketInode_ = 0;
#endif
    std::vector<std::unique_ptr<Connection> > connections_;  // I/O thread only

    boost::mutex joinMutex_;  // Unplug may race itself from several threads
    mutable boost::mutex mutex_;
    mutable boost::condition_variable unpluggedChanged_;
    std::deque<std::vector<uint8_t> > outgoing_;  // input reports not yet handed to connections
    bool unplugRequested_ = false;
    bool unplugged_ = false;
    boost::thread::id ioThreadId_;

    boost::thread io_;
    std::unique_ptr<Firmware> firmware_;  // built after the socket, destroyed first
};

}  // namespace sim

#endif
