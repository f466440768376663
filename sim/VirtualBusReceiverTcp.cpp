// The simulated receiver on the loopback TCP form of the virtual bus (Windows): it listens on an
// ephemeral 127.0.0.1 port, names that port in <bus>\<name>.qxr, and frames every message as a
// 4-byte big-endian length and its bytes (docs/virtual-bus.md). What it says is what the
// Unix-domain form says.
//
// The I/O thread waits with select() on the listening socket, the connections and a loopback
// UDP socket the other threads wake it through.
#define FD_SETSIZE 256
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "VirtualBusReceiver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "FormattedMessage.h"

namespace sim {

namespace {

// The largest length Serve accepts in a message header, not counting the four header bytes.
constexpr size_t kMaxMessage = 65536;

std::string SocketError(int code) {
    char text[256] = "";
    DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                    static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    // System messages usually end in a full stop and a line break; both go, because the callers'
    // sentences add their own full stop.
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == '.'))
        text[--length] = '\0';
    if (length == 0) return "Winsock error " + std::to_string(code);
    return text;
}

// Sole owner of one socket handle. A move leaves the source holding INVALID_SOCKET, so the handle
// is closed once, and assigning over a live socket closes the old one first.
class Socket {
public:
    Socket() = default;
    explicit Socket(SOCKET s) : s_(s) {}
    ~Socket() { Reset(); }
    Socket(Socket&& other) noexcept : s_(other.s_) { other.s_ = INVALID_SOCKET; }
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            Reset();
            s_ = other.s_;
            other.s_ = INVALID_SOCKET;
        }
        return *this;
    }
    SOCKET Get() const { return s_; }
    bool Valid() const { return s_ != INVALID_SOCKET; }
    void Reset() {
        if (s_ != INVALID_SOCKET) ::closesocket(s_);
        s_ = INVALID_SOCKET;
    }

private:
    SOCKET s_ = INVALID_SOCKET;
};

// The accept, recv and drain loops of the I/O thread run until a call would block; on a blocking
// socket they would hang there and stall the other connections.
void SetNonBlocking(SOCKET s) {
    u_long on = 1;
    ::ioctlsocket(s, FIONBIO, &on);
}

// The header counts the payload alone: 300 bytes become 00 00 01 2C followed by the 300 bytes. An
// empty payload skips memcpy, since data may then be null.
std::vector<uint8_t> Framed(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out(4 + size);
    out[0] = static_cast<uint8_t>(size >> 24);
    out[1] = static_cast<uint8_t>(size >> 16);
    out[2] = static_cast<uint8_t>(size >> 8);
    out[3] = static_cast<uint8_t>(size);
    if (size != 0) std::memcpy(out.data() + 4, data, size);
    return out;
}

// Whether a receiver file names a loopback port that still accepts connections.
bool NamesALiveReceiver(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string line;
    const std::string prefix = "127.0.0.1:";
    if (!file || !std::getline(file, line) || line.compare(0, prefix.size(), prefix) != 0) return false;
    int port = std::atoi(line.c_str() + prefix.size());
    // atoi gives 0 for text without a number, so a damaged file is rejected here and counts as
    // stale.
    if (port <= 0 || port > 0xFFFF) return false;
    Socket probe(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A file can outlive its receiver, so only a successful connect counts as live. The probe
    // closes on return, having sent no hello.
    return probe.Valid() && ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Compares the whole first line, port included, so a file since rewritten by another receiver on a
// different port does not match.
bool IsReceiverFile(const std::string& path, const std::string& line) {
    std::ifstream file(path, std::ios::binary);
    std::string content;
    return file && std::getline(file, content) && content == line;
}

}  // namespace

// The wake socket is bound to wakeAddress and also receives what Wake sends there: it is a
// datagram socket that talks to itself.
struct VirtualBusReceiver::Sockets {
    Socket listen;
    Socket wake;
    sockaddr_in wakeAddress;
    uint16_t port = 0;
    std::string fileLine;  // "127.0.0.1:<port>", to remove only our own file when unplugging
};

// TCP does not keep message boundaries, so both directions carry state between rounds: in collects
// bytes until a message is whole, and frontSent counts how much of the front of out has gone,
// header included.
struct VirtualBusReceiver::Connection {
    explicit Connection(SOCKET s) : socket(s) {}
    Socket socket;
    ConnectionKind kind = ConnectionKind::AwaitingHello;
    std::vector<uint8_t> in;                 // bytes of messages not yet whole
    std::deque<std::vector<uint8_t> > out;   // framed messages; the front may be partly sent
    size_t frontSent = 0;
};

namespace {

// The bus directory as the library's backend resolves it, so that the receiver's path is the
// device path the library enumerates.
std::string FullPath(const std::string& directory) {
    char resolved[MAX_PATH];
    DWORD length = ::GetFullPathNameA(directory.c_str(), sizeof resolved, resolved, nullptr);
    // The length is 0 on failure and the size needed when the buffer is too small; either way the
    // directory is used as given. The loop after this keeps three characters, so that "C:\" does
    // not lose its root backslash.
    std::string full = length > 0 && length < sizeof resolved ? std::string(resolved, length) : directory;
    while (full.size() > 3 && (full.back() == '\\' || full.back() == '/')) full.pop_back();
    return full;
}

}  // namespace

// Unlike the Unix-domain form, this one starts serving before it shows itself: the port is known
// only after bind, and clients learn it from the file, which is moved into place last. Failures
// after StartServing therefore have a running thread to stop.
VirtualBusReceiver::VirtualBusReceiver(const std::string& busDirectory, const std::string& name,
                                       const Config& config, const BusOptions& options)
    : socketPath_(FullPath(busDirectory) + "\\" + name + ".qxr"),
      instanceId_(InstanceIdFor(name)),
      inputLength_(config.inputReportLength),
      outputLength_(config.outputReportLength),
      acceptBuffers_(options.acceptBuffers),
      onUnplugged_(options.onUnplugged),
      sockets_(new Sockets) {
    if (name.empty() || name.find_first_of("/\\") != std::string::npos)
        throw std::runtime_error("A virtual receiver's name must be non-empty and must not contain a slash.");
    DWORD attributes = ::GetFileAttributesA(busDirectory.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        throw std::runtime_error(
            dmGantry::FormatText("The virtual bus directory %s does not exist.", busDirectory.c_str()));
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0)
        throw std::runtime_error("Winsock could not be started for the receiver's socket.");
    // A file left by a receiver that did not unplug is replaced below; a live one is not.
    if (NamesALiveReceiver(socketPath_))
        throw std::runtime_error(
            dmGantry::FormatText("Another receiver is already plugged in at %s.", socketPath_.c_str()));

    sockaddr_in address;
    // The zeroed port asks bind for any free one; getsockname then writes the chosen port back
    // into address.
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    sockets_->listen = Socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!sockets_->listen.Valid() ||
        ::bind(sockets_->listen.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(sockets_->listen.Get(), 16) != 0 ||
        ::getsockname(sockets_->listen.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error(dmGantry::FormatText("The receiver's loopback socket could not be set up: %s.",
                                                         SocketError(::WSAGetLastError()).c_str()));
    SetNonBlocking(sockets_->listen.Get());
    // Converted from network byte order, since the file gives the port as a decimal number.
    sockets_->port = ntohs(address.sin_port);
    sockets_->fileLine = "127.0.0.1:" + std::to_string(sockets_->port);

    std::memset(&sockets_->wakeAddress, 0, sizeof sockets_->wakeAddress);
    sockets_->wakeAddress.sin_family = AF_INET;
    sockets_->wakeAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname wrote to length above, so it is set again before its next use.
    length = sizeof sockets_->wakeAddress;
    sockets_->wake = Socket(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (!sockets_->wake.Valid() ||
        ::bind(sockets_->wake.Get(), reinterpret_cast<const sockaddr*>(&sockets_->wakeAddress),
               sizeof sockets_->wakeAddress) != 0 ||
        ::getsockname(sockets_->wake.Get(), reinterpret_cast<sockaddr*>(&sockets_->wakeAddress), &length) != 0)
        throw std::runtime_error(dmGantry::FormatText("The receiver's wake-up socket could not be set up: %s.",
                                                         SocketError(::WSAGetLastError()).c_str()));
    // Run drains this socket until recv finds nothing more, which would block forever on a
    // blocking socket.
    SetNonBlocking(sockets_->wake.Get());

    BuildDescription(config, options);

    try {
        StartServing(config);
    } catch (...) {
        // The receiver's file does not exist yet, so there is none to remove. The firmware is
        // stopped while the members its callbacks use are still there.
        firmware_.reset();
        throw;
    }

    // Plugged in once the file appears under its .qxr name, already naming a port that accepts.
    std::string temporary = socketPath_ + ".tmp";
    {
        // The inner scope closes the stream before the move, because Windows can refuse to rename
        // a file that is still open.
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << sockets_->fileLine << "\n";
        // Flushing brings a write error, such as a full disk, to light before the file takes its
        // final name.
        if (!file.flush()) {
            // A throwing constructor skips the destructor, so the I/O thread has to be joined
            // here, before the members it uses are destroyed.
            Unplug();
            throw std::runtime_error(
                dmGantry::FormatText("The receiver's file %s could not be written.", temporary.c_str()));
        }
    }
    // Replacing is allowed because the file may be a stale one, which NamesALiveReceiver found
    // nobody listening behind.
    if (!::MoveFileExA(temporary.c_str(), socketPath_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        ::DeleteFileA(temporary.c_str());
        Unplug();
        throw std::runtime_error(
            dmGantry::FormatText("The receiver could not be plugged in at %s.", socketPath_.c_str()));
    }
}

// The I/O thread is joined before the firmware it calls is destroyed, and the firmware goes while
// the sockets its callbacks wake are still open.
VirtualBusReceiver::~VirtualBusReceiver() {
    Unplug();
    firmware_.reset();  // its worker may still call the sink until it is joined
}

// The byte itself means nothing; its arrival makes select return. If the socket's buffer is full,
// earlier wakes are still waiting there and do the same job.
void VirtualBusReceiver::Wake() {
    char one = 1;
    ::sendto(sockets_->wake.Get(), &one, 1, 0, reinterpret_cast<const sockaddr*>(&sockets_->wakeAddress),
             sizeof sockets_->wakeAddress);
}

// Both sets are rebuilt for each round, because select overwrites them with the sockets that are
// ready.
void VirtualBusReceiver::Run() {
    MarkIoThread();
    for (;;) {
        fd_set read;
        fd_set write;
        FD_ZERO(&read);
        FD_ZERO(&write);
        FD_SET(sockets_->wake.Get(), &read);
        FD_SET(sockets_->listen.Get(), &read);
        for (const auto& c : connections_) {
            FD_SET(c->socket.Get(), &read);
            // Watched for writing only while something is queued: an idle socket is nearly always
            // writable, and select would return at once, round after round.
            if (!c->out.empty()) FD_SET(c->socket.Get(), &write);
        }
        // Winsock ignores the first argument. With no time-out, the thread sleeps until a client
        // or a wake arrives.
        int ready = ::select(0, &read, &write, nullptr, nullptr);
        if (ready == SOCKET_ERROR) break;  // cannot happen with valid sockets; unplug then
        if (FD_ISSET(sockets_->wake.Get(), &read)) {
            char drain[64];
            // Emptied before the queue is taken, so a report queued after TakeOutgoing leaves a
            // fresh datagram behind and the next select returns for it.
            while (::recv(sockets_->wake.Get(), drain, sizeof drain, 0) > 0) {
            }
        }
        std::deque<std::vector<uint8_t> > reports;
        if (!TakeOutgoing(reports)) break;
        // The streams get their own framed copies, since they may drain at different speeds and
        // each connection's frontSent refers to its own queue.
        for (const auto& c : connections_)
            if (c->kind == ConnectionKind::Stream)
                for (const auto& report : reports) c->out.push_back(Framed(report.data(), report.size()));

        std::vector<bool> keep(connections_.size(), true);
        for (size_t i = 0; i < connections_.size(); ++i) {
            // A closed or broken connection also shows up as readable, so Serve finds it through
            // recv and no error set is needed.
            if (FD_ISSET(connections_[i]->socket.Get(), &read)) keep[i] = Serve(*connections_[i]);
            // Tried even if select did not report the socket writable, as the output may have been
            // queued in this round; a send that would block just leaves it queued.
            if (keep[i] && !connections_[i]->out.empty()) keep[i] = Flush(*connections_[i]);
        }
        // From the back, so that an erase does not shift entries still to be checked against keep.
        for (size_t i = connections_.size(); i-- > 0;)
            if (!keep[i]) connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
        // New connections are added after keep has been used, and are first watched in the next
        // round.
        if (FD_ISSET(sockets_->listen.Get(), &read)) Accept();
    }
    Shutdown();
}

void VirtualBusReceiver::Accept() {
    for (;;) {
        // select() cannot wait on more than FD_SETSIZE sockets; the wake and listening sockets
        // take two of them.
        if (connections_.size() + 2 >= FD_SETSIZE) return;
        SOCKET s = ::accept(sockets_->listen.Get(), nullptr, nullptr);
        if (s == INVALID_SOCKET) return;  // would block, or a client that went before we took it
        SetNonBlocking(s);
        // Turns off the delay that gathers small writes, so that a short report is not held back
        // until earlier data is acknowledged.
        BOOL noDelay = TRUE;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
        connections_.emplace_back(new Connection(s));
    }
}

// Works in two steps: first everything the socket has is added to in, then whole messages are cut
// from its front. One read may hold several messages or part of one.
bool VirtualBusReceiver::Serve(Connection& c) {
    for (;;) {
        char chunk[8192];
        int n = ::recv(c.socket.Get(), chunk, sizeof chunk, 0);
        if (n == 0) return false;  // the host closed this handle
        if (n < 0) {
            int error = ::WSAGetLastError();
            if (error != WSAEWOULDBLOCK && error != WSAEINTR) return false;
            break;
        }
        c.in.insert(c.in.end(), chunk, chunk + n);
    }
    while (c.in.size() >= 4) {
        // Big-endian, the reverse of Framed: 00 00 01 2C gives 1 * 256 + 44 = 300.
        size_t length = (size_t(c.in[0]) << 24) | (size_t(c.in[1]) << 16) | (size_t(c.in[2]) << 8) | size_t(c.in[3]);
        // Checked before the body has arrived. A client of another protocol that opens with "GET "
        // would announce over a billion bytes, and the connection would wait for them.
        if (length > kMaxMessage) return false;  // not a bus client
        // With a length of 5 and 7 bytes buffered, 7 < 9, so the bytes stay in until a later call
        // brings the rest.
        if (c.in.size() < 4 + length) break;
        std::vector<uint8_t> message(c.in.begin() + 4, c.in.begin() + 4 + static_cast<std::ptrdiff_t>(length));
        c.in.erase(c.in.begin(), c.in.begin() + 4 + static_cast<std::ptrdiff_t>(length));
        std::vector<uint8_t> reply;
        // Handled in order: a hello sets c.kind, and a report that came in the same read is
        // already treated as stream data.
        if (!HandleMessage(c.kind, message.data(), message.size(), reply)) return false;
        if (!reply.empty()) c.out.push_back(Framed(reply.data(), reply.size()));
    }
    return true;
}

// Sends from where the last call stopped. If 12 bytes of a 20-byte message were taken, frontSent
// is 12 and the next call offers the remaining 8; the message must stay at the front until then,
// or the framing would break.
bool VirtualBusReceiver::Flush(Connection& c) {
    while (!c.out.empty()) {
        const std::vector<uint8_t>& message = c.out.front();
        int n = ::send(c.socket.Get(), reinterpret_cast<const char*>(message.data()) + c.frontSent,
                       static_cast<int>(message.size() - c.frontSent), 0);
        if (n < 0) {
            int error = ::WSAGetLastError();
            return error == WSAEWOULDBLOCK || error == WSAEINTR;
        }
        c.frontSent += static_cast<size_t>(n);
        // A short send means that the socket's buffer is full, so the rest waits until select
        // reports the socket writable.
        if (c.frontSent < message.size()) return true;
        c.out.pop_front();
        c.frontSent = 0;
    }
    return true;
}

void VirtualBusReceiver::Shutdown() {
    // The file goes before the sockets close, so new clients stop finding the port first. If the
    // constructor failed before the move, the path does not hold our line and is left alone.
    if (IsReceiverFile(socketPath_, sockets_->fileLine)) ::DeleteFileA(socketPath_.c_str());
    sockets_->listen.Reset();
    connections_.clear();  // closing is what the host sees as the unplug
    // Last, since it wakes WaitUntilUnplugged and runs the unplug callback, which should find
    // everything closed.
    FinishUnplug();
}

}  // namespace sim
