// The virtual bus over loopback TCP, for Windows (which, like wine, has no Unix-domain sequenced
// packets). Each receiver is a file <name>.qxr in the bus directory whose one line names the
// 127.0.0.1 port it listens on; every message in either direction is a 4-byte big-endian
// length followed by that many bytes (docs/virtual-bus.md). The hellos, descriptions and
// reports are those of the Unix-domain form.
//
// Readiness is waited for with select(); a stream's reader is woken through a loopback UDP
// socket of its own, so a wake-up needs no event the socket calls could miss.
#include "VirtualBus.h"
#include "VirtualBusCommon.h"
#include "VirtualBusControl.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include <boost/thread/thread.hpp>

namespace dmGantry {
namespace platform {

namespace {

constexpr size_t kMaxMessage = 65536;

using Clock = std::chrono::steady_clock;

// Winsock is started once for the process and left running: the library may be used until
// the process ends.
bool WinsockReady() {
    static const bool ready = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

class UniqueSocket {
public:
    UniqueSocket() = default;
    explicit UniqueSocket(SOCKET socket) : socket_(socket) {}
    ~UniqueSocket() { Reset(); }
    UniqueSocket(UniqueSocket&& other) noexcept : socket_(other.socket_) { other.socket_ = INVALID_SOCKET; }
    UniqueSocket& operator=(UniqueSocket&& other) noexcept {
        if (this != &other) {
            Reset();
            socket_ = other.socket_;
            other.socket_ = INVALID_SOCKET;
        }
        return *this;
    }
    UniqueSocket(const UniqueSocket&) = delete;
    UniqueSocket& operator=(const UniqueSocket&) = delete;

    SOCKET Get() const { return socket_; }
    bool Valid() const { return socket_ != INVALID_SOCKET; }
    void Reset() {
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
        socket_ = INVALID_SOCKET;
    }

private:
    SOCKET socket_ = INVALID_SOCKET;
};

bool SetNonBlocking(SOCKET socket) {
    u_long on = 1;
    return ::ioctlsocket(socket, FIONBIO, &on) == 0;
}

// Waits until one of the sockets is readable (or, with forWrite, the first is writable).
// Returns the index of the ready socket, -1 on time-out, -2 when select() fails.
int WaitReady(const SOCKET* sockets, int count, bool forWrite, Clock::time_point deadline) {
    fd_set read;
    fd_set write;
    FD_ZERO(&read);
    FD_ZERO(&write);
    for (int i = 0; i < count; ++i) {
        if (forWrite && i == 0) FD_SET(sockets[i], &write);
        else FD_SET(sockets[i], &read);
    }
    int ms = RemainingMs(deadline);
    timeval limit;
    limit.tv_sec = ms / 1000;
    limit.tv_usec = (ms % 1000) * 1000;
    int ready = ::select(0, &read, &write, nullptr, &limit);
    if (ready == SOCKET_ERROR) return -2;
    if (ready == 0) return -1;
    for (int i = 0; i < count; ++i)
        if (FD_ISSET(sockets[i], &read) || FD_ISSET(sockets[i], &write)) return i;
    return -1;
}

// The port a receiver's file names: one line "127.0.0.1:<port>". Only loopback is accepted, so a
// bus directory cannot send the library's traffic anywhere else.
bool ReadPort(const std::string& path, uint16_t& port) {
    std::ifstream file(path, std::ios::binary);
    std::string line;
    if (!file || !std::getline(file, line)) return false;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    const std::string prefix = "127.0.0.1:";
    if (line.compare(0, prefix.size(), prefix) != 0) return false;
    std::string digits = line.substr(prefix.size());
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    unsigned long value = std::strtoul(digits.c_str(), nullptr, 10);
    if (value == 0 || value > 0xFFFF) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// One connection's framing: whole messages out of the byte stream, and messages into it.
class MessageSocket {
public:
    explicit MessageSocket(UniqueSocket socket) : socket_(std::move(socket)) {}

    SOCKET Get() const { return socket_.Get(); }

    enum Status { Message, NoMessage, Ended, Failed };

    // Takes what has arrived without waiting; Message when a whole one is in `out`.
    Status Take(std::vector<uint8_t>& out, int& error) {
        for (;;) {
            if (pending_.size() >= 4) {
                size_t length = (size_t(pending_[0]) << 24) | (size_t(pending_[1]) << 16) |
                                (size_t(pending_[2]) << 8) | size_t(pending_[3]);
                if (length > kMaxMessage) {
                    error = WSAEMSGSIZE;
                    return Failed;
                }
                if (pending_.size() >= 4 + length) {
                    out.assign(pending_.begin() + 4, pending_.begin() + 4 + static_cast<std::ptrdiff_t>(length));
                    pending_.erase(pending_.begin(), pending_.begin() + 4 + static_cast<std::ptrdiff_t>(length));
                    return Message;
                }
            }
            char chunk[8192];
            int received = ::recv(socket_.Get(), chunk, sizeof chunk, 0);
            if (received > 0) {
                pending_.insert(pending_.end(), chunk, chunk + received);
                continue;
            }
            if (received == 0) return Ended;
            error = ::WSAGetLastError();
            if (error == WSAEWOULDBLOCK) return NoMessage;
            if (error == WSAEINTR) continue;
            return Failed;
        }
    }

    // Waits for one message until the deadline; false on time-out, end or failure.
    bool Receive(std::string& out, Clock::time_point deadline) {
        std::vector<uint8_t> message;
        for (;;) {
            int error = 0;
            Status status = Take(message, error);
            if (status == Message) {
                out.assign(message.begin(), message.end());
                return true;
            }
            if (status != NoMessage) return false;
            SOCKET one = socket_.Get();
            if (WaitReady(&one, 1, false, deadline) != 0) return false;
        }
    }

    // Sends one whole message, waiting for room until the deadline. Returns 0 on success, -1 on
    // time-out, or the Winsock error.
    int Send(const uint8_t* data, size_t size, Clock::time_point deadline) {
        std::vector<char> framed(4 + size);
        framed[0] = static_cast<char>((size >> 24) & 0xFF);
        framed[1] = static_cast<char>((size >> 16) & 0xFF);
        framed[2] = static_cast<char>((size >> 8) & 0xFF);
        framed[3] = static_cast<char>(size & 0xFF);
        if (size != 0) std::memcpy(framed.data() + 4, data, size);
        std::lock_guard<std::mutex> lock(sendMutex_);
        size_t sent = 0;
        while (sent < framed.size()) {
            int n = ::send(socket_.Get(), framed.data() + sent, static_cast<int>(framed.size() - sent), 0);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            int error = ::WSAGetLastError();
            if (error != WSAEWOULDBLOCK) return error;
            SOCKET one = socket_.Get();
            int ready = WaitReady(&one, 1, true, deadline);
            // A message half sent cannot be taken back: the stream is then out of step, and
            // what follows fails as a broken connection rather than as a quiet time-out.
            if (ready == -1 && sent == 0) return -1;
            if (ready == -1) return WSAETIMEDOUT;
            if (ready == -2) return ::WSAGetLastError();
        }
        return 0;
    }

private:
    UniqueSocket socket_;
    std::vector<uint8_t> pending_;  // the reading thread's only
    std::mutex sendMutex_;
};

std::unique_ptr<MessageSocket> Connect(const std::string& path, const char* hello,
                                       VirtualBusDescription& description) {
    uint16_t port = 0;
    if (!WinsockReady() || !ReadPort(path, port)) return nullptr;
    UniqueSocket socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!socket.Valid() || !SetNonBlocking(socket.Get())) return nullptr;
    BOOL noDelay = TRUE;
    ::setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kVirtualBusHandshakeTimeoutMs);
    if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return nullptr;
        fd_set write;
        fd_set failed;
        FD_ZERO(&write);
        FD_ZERO(&failed);
        FD_SET(socket.Get(), &write);
        FD_SET(socket.Get(), &failed);
        int ms = RemainingMs(deadline);
        timeval limit{ms / 1000, (ms % 1000) * 1000};
        if (::select(0, nullptr, &write, &failed, &limit) <= 0 || FD_ISSET(socket.Get(), &failed))
            return nullptr;
    }
    std::unique_ptr<MessageSocket> connection(new MessageSocket(std::move(socket)));
    std::string answer;
    if (connection->Send(reinterpret_cast<const uint8_t*>(hello), std::strlen(hello), deadline) != 0 ||
        !connection->Receive(answer, deadline) ||
        !ParseVirtualBusDescription(answer.data(), answer.size(), description))
        return nullptr;
    return connection;
}

// The control handle over its framed TCP connection.
class TcpControl : public VirtualBusControl {
public:
    TcpControl(std::unique_ptr<MessageSocket> connection, VirtualBusDescription description)
        : VirtualBusControl(std::move(description)), connection_(std::move(connection)) {}

protected:
    bool Exchange(const std::string& request, std::string& answer, Clock::time_point deadline) override {
        return connection_->Send(reinterpret_cast<const uint8_t*>(request.data()), request.size(), deadline) == 0 &&
               connection_->Receive(answer, deadline);
    }

private:
    std::unique_ptr<MessageSocket> connection_;
};

// A UDP socket bound to an ephemeral loopback port that the stream's reader also waits on;
// waking sends it one datagram.
class WakeSocket {
public:
    bool Open() {
        socket_ = UniqueSocket(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
        if (!socket_.Valid()) return false;
        std::memset(&address_, 0, sizeof address_);
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address_;
        return ::bind(socket_.Get(), reinterpret_cast<const sockaddr*>(&address_), sizeof address_) == 0 &&
               ::getsockname(socket_.Get(), reinterpret_cast<sockaddr*>(&address_), &length) == 0;
    }
    SOCKET Get() const { return socket_.Get(); }
    void Signal() {
        char one = 1;
        ::sendto(socket_.Get(), &one, 1, 0, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    }

private:
    UniqueSocket socket_;
    sockaddr_in address_;
};

class TcpStream : public HidStream {
public:
    TcpStream(std::unique_ptr<MessageSocket> connection, std::unique_ptr<WakeSocket> wake)
        : connection_(std::move(connection)), wake_(std::move(wake)) {}

    IoResult Read(uint8_t* buffer, size_t capacity, int timeoutMs) override {
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
        if (woken_.load()) return Outcome(IoResult::Woken, 0);
        // The receiver is gone for good: every later read fails at once, and the transport's
        // read loop paces the failures once it has been heard.
        if (ended_) return Outcome(IoResult::CallFailed, WSAENETDOWN);
        bool waited = false;
        std::vector<uint8_t> message;
        for (;;) {
            int error = 0;
            MessageSocket::Status status = connection_->Take(message, error);
            if (status == MessageSocket::Message) {
                std::memcpy(buffer, message.data(), std::min(capacity, message.size()));
                IoResult result;
                result.transferred = message.size();  // longer than capacity: seen as such
                return result;
            }
            if (status == MessageSocket::Ended) {
                ended_ = true;
                return Outcome(IoResult::CallFailed, WSAENETDOWN);
            }
            if (status == MessageSocket::Failed) {
                ended_ = true;
                return Outcome(waited ? IoResult::ResultFailed : IoResult::CallFailed, error);
            }
            SOCKET sockets[2] = {connection_->Get(), wake_->Get()};
            int ready = WaitReady(sockets, 2, false, deadline);
            if (ready == -2) return Outcome(IoResult::WaitFailed, ::WSAGetLastError());
            if (ready == 1 || woken_.load()) return Outcome(IoResult::Woken, 0);
            if (ready == -1) return Outcome(IoResult::TimedOut, 0);
            waited = true;
        }
    }

    IoResult Write(const uint8_t* report, size_t length, int timeoutMs) override {
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
        int status = connection_->Send(report, length, deadline);
        if (status == -1) return Outcome(IoResult::TimedOut, 0);
        if (status != 0) return Outcome(IoResult::CallFailed, status);
        IoResult result;
        result.transferred = length;
        return result;
    }

    void WakeReader() override {
        woken_.store(true);
        wake_->Signal();
    }

private:
    static IoResult Outcome(IoResult::Outcome outcome, int32_t code) {
        IoResult result;
        result.outcome = outcome;
        result.code = code;
        return result;
    }

    std::unique_ptr<MessageSocket> connection_;
    std::unique_ptr<WakeSocket> wake_;
    std::atomic<bool> woken_{false};
    bool ended_ = false;  // touched by the reading thread only
};

std::vector<std::string> ListReceiverFiles(const std::string& directory) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA entry;
    HANDLE search = ::FindFirstFileA((directory + "\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        std::string name = entry.cFileName;
        if (name[0] != '.' && !(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && HasReceiverSuffix(name))
            names.push_back(name);
    } while (::FindNextFileA(search, &entry));
    ::FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

// Watches the bus directory on a thread of its own with a change notification, and compares
// the listing of receiver files so that only a change among them is reported. The destructor
// signals its stop event and joins it.
class TcpWatch : public DeviceChangeWatch {
public:
    TcpWatch(std::string directory, HANDLE change, HANDLE stop, DeviceChangeCallback callback)
        : directory_(std::move(directory)), change_(change), stop_(stop), callback_(std::move(callback)) {
        listing_ = ListReceiverFiles(directory_);
        worker_ = boost::thread(&TcpWatch::Run, this);
    }

    ~TcpWatch() override {
        ::SetEvent(stop_);
        if (worker_.joinable()) worker_.join();
        ::FindCloseChangeNotification(change_);
        ::CloseHandle(stop_);
    }

private:
    void Run() {
        for (;;) {
            HANDLE handles[2] = {stop_, change_};
            DWORD woke = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
            if (woke != WAIT_OBJECT_0 + 1) return;  // stopped, or the wait itself failed
            if (!::FindNextChangeNotification(change_)) return;
            std::vector<std::string> listing = ListReceiverFiles(directory_);
            if (listing == listing_) continue;
            listing_.swap(listing);
            try {
                callback_();
            } catch (...) {
                // A callback only posts a notification; nothing may leave this thread.
            }
        }
    }

    std::string directory_;
    HANDLE change_;
    HANDLE stop_;
    DeviceChangeCallback callback_;
    std::vector<std::string> listing_;
    boost::thread worker_;
};

class TcpBackend : public HidBackend {
public:
    explicit TcpBackend(const std::string& busDirectory) {
        char resolved[MAX_PATH];
        DWORD length = ::GetFullPathNameA(busDirectory.c_str(), sizeof resolved, resolved, nullptr);
        directory_ = length > 0 && length < sizeof resolved ? std::string(resolved, length) : busDirectory;
        while (directory_.size() > 3 && (directory_.back() == '\\' || directory_.back() == '/'))
            directory_.pop_back();
    }

    void Enumerate(std::vector<HidInterfacePath>& out) override {
        for (const std::string& name : ListReceiverFiles(directory_)) {
            std::string path = directory_ + "\\" + name;
            VirtualBusDescription description;
            HidInterfacePath entry;
            if (!Connect(path, kVirtualBusHelloProbe, description) ||
                !InterfaceFromDescription(description, path, entry))
                continue;
            out.push_back(entry);
        }
    }

    bool Claims(const std::string& devicePath) const override {
        if (devicePath.size() <= directory_.size() + 1 ||
            devicePath.compare(0, directory_.size(), directory_) != 0)
            return false;
        char separator = devicePath[directory_.size()];
        return (separator == '\\' || separator == '/') &&
               devicePath.find_first_of("\\/", directory_.size() + 1) == std::string::npos &&
               HasReceiverSuffix(devicePath);
    }

    std::unique_ptr<HidControl> OpenControl(const std::string& devicePath) override {
        VirtualBusDescription description;
        std::unique_ptr<MessageSocket> connection = Connect(devicePath, kVirtualBusHelloControl, description);
        if (!connection) return nullptr;
        return std::unique_ptr<HidControl>(new TcpControl(std::move(connection), std::move(description)));
    }

    std::unique_ptr<HidStream> OpenStream(const std::string& devicePath) override {
        if (!WinsockReady()) return nullptr;
        std::unique_ptr<WakeSocket> wake(new WakeSocket);
        if (!wake->Open()) return nullptr;
        VirtualBusDescription description;
        std::unique_ptr<MessageSocket> connection = Connect(devicePath, kVirtualBusHelloStream, description);
        if (!connection) return nullptr;
        return std::unique_ptr<HidStream>(new TcpStream(std::move(connection), std::move(wake)));
    }

    bool Probe(const std::string& devicePath) override {
        VirtualBusDescription description;
        return Connect(devicePath, kVirtualBusHelloProbe, description) != nullptr;
    }

    std::unique_ptr<DeviceChangeWatch> WatchDeviceChanges(DeviceChangeCallback callback) override {
        HANDLE change = ::FindFirstChangeNotificationA(
            directory_.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE);
        if (change == INVALID_HANDLE_VALUE) return nullptr;
        HANDLE stop = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!stop) {
            ::FindCloseChangeNotification(change);
            return nullptr;
        }
        return std::unique_ptr<DeviceChangeWatch>(new TcpWatch(directory_, change, stop, std::move(callback)));
    }

private:
    std::string directory_;
};

}  // namespace

std::unique_ptr<HidBackend> CreateVirtualBusBackend(const std::string& busDirectory) {
    return std::unique_ptr<HidBackend>(new TcpBackend(busDirectory));
}

}  // namespace platform
}  // namespace dmGantry
