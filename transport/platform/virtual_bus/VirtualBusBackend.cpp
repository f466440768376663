/*
 * Finds simulated receivers as sockets in one directory and talks to them in datagrams.
 * Enumeration, probing and opening all go through Connect, which sends a hello naming the purpose
 * and requires a parsable description before it hands out the socket. A control handle then
 * exchanges requests and answers over that connection, while a stream moves one report per
 * datagram. Blocking waits in the stream and the directory watch are ended from other threads
 * through eventfds, which are never read back and so stay signalled.
 */
#include "VirtualBus.h"
#include "VirtualBusCommon.h"
#include "VirtualBusControl.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <boost/thread/thread.hpp>

#include "UniqueFd.h"

namespace dmGantry {
namespace platform {

namespace {

// ReceiveDatagram keeps this many bytes on the stack; on a SOCK_SEQPACKET socket the rest of a
// longer datagram is dropped and does not turn up in the next recv().
constexpr size_t kMaxDatagram = 4096;

using Clock = std::chrono::steady_clock;

// poll() that sits out signals without extending the time-out.
int PollUntil(pollfd* fds, nfds_t count, Clock::time_point deadline) {
    // The deadline is a fixed point in time and the remainder is worked out anew each round: a
    // signal 300 ms into a 1000 ms wait leaves about 700 ms.
    for (;;) {
        int ready = ::poll(fds, count, RemainingMs(deadline));
        if (ready >= 0 || errno != EINTR) return ready;
    }
}

void SignalEventFd(int fd) {
    uint64_t one = 1;
    // The counter only grows, so a failed write (counter saturated) still leaves it readable.
    ssize_t ignored = ::write(fd, &one, sizeof one);
    (void)ignored;
}

// Waits for one datagram (at most kMaxDatagram bytes kept); false on time-out, end of stream
// or failure.
bool ReceiveDatagram(int fd, std::string& out, Clock::time_point deadline) {
    char buffer[kMaxDatagram];
    for (;;) {
        // Receiving comes before waiting, so a datagram already queued is returned even if the
        // deadline has passed.
        ssize_t received = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (received > 0) {
            out.assign(buffer, static_cast<size_t>(received));
            return true;
        }
        // Zero means the peer has closed; an empty datagram looks the same here and also ends the
        // exchange.
        if (received == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        pollfd wait = {fd, POLLIN, 0};
        if (PollUntil(&wait, 1, deadline) <= 0) return false;
    }
}

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
// the process. The call may block, but the send time-out that Connect sets on the socket bounds
// it, and the resulting EAGAIN returns false.
bool SendDatagram(int fd, const char* data, size_t size) {
    for (;;) {
        ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<size_t>(sent) == size;
        if (errno != EINTR) return false;
    }
}

// Connects to a receiver's socket and says hello; an invalid descriptor when the receiver is
// absent or does not describe itself in time.
UniqueFd Connect(const std::string& path, const char* hello, VirtualBusDescription& description) {
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, so that at least one zero byte from the memset stays
    // behind it as terminator.
    if (path.empty() || path.size() >= sizeof address.sun_path) return UniqueFd();
    std::memcpy(address.sun_path, path.data(), path.size());

    UniqueFd socketFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!socketFd.Valid()) return UniqueFd();
    // A receiver whose listen queue is full makes connect() block; this bounds it.
    timeval limit;
    // Splits milliseconds into the two timeval fields: 1000 gives 1 s and 0 µs, 1500 would give 1
    // s and 500000 µs.
    limit.tv_sec = kVirtualBusHandshakeTimeoutMs / 1000;
    limit.tv_usec = (kVirtualBusHandshakeTimeoutMs % 1000) * 1000;
    ::setsockopt(socketFd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int connected;
    do {
        connected = ::connect(socketFd.Get(), reinterpret_cast<const sockaddr*>(&address),
                              sizeof address);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0) return UniqueFd();

    // Taken after connect() has returned, so time spent connecting is not deducted from the wait
    // for the description.
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kVirtualBusHandshakeTimeoutMs);
    std::string answer;
    if (!SendDatagram(socketFd.Get(), hello, std::strlen(hello)) ||
        !ReceiveDatagram(socketFd.Get(), answer, deadline) ||
        !ParseVirtualBusDescription(answer.data(), answer.size(), description))
        return UniqueFd();
    return socketFd;
}

// The control handle over its SOCK_SEQPACKET connection.
class UnixControl : public VirtualBusControl {
public:
    UnixControl(UniqueFd socketFd, VirtualBusDescription description)
        : VirtualBusControl(std::move(description)), socket_(std::move(socketFd)) {}

protected:
    // The deadline covers only the wait for the answer; sending is bounded by the time-out set on
    // the socket in Connect.
    bool Exchange(const std::string& request, std::string& answer, Clock::time_point deadline) override {
        return SendDatagram(socket_.Get(), request.data(), request.size()) &&
               ReceiveDatagram(socket_.Get(), answer, deadline);
    }

private:
    UniqueFd socket_;
};

// One thread reads while another may call WakeReader; they share only the atomic flag and the
// eventfd. Write uses nothing but the socket, so it does not disturb the reader's state.
class VirtualBusStream : public HidStream {
public:
    VirtualBusStream(UniqueFd socketFd, UniqueFd wakeFd)
        : socket_(std::move(socketFd)), wake_(std::move(wakeFd)) {}

    IoResult Read(uint8_t* buffer, size_t capacity, int timeoutMs) override {
        IoResult result;
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
        // Tested before ended_, so a wake-up wins over the failure of a gone receiver. The flag is
        // never cleared, so every later read ends here too.
        if (woken_.load()) return Outcome(IoResult::Woken, 0);
        // The receiver is gone for good: every later read fails at once, and the transport's
        // read loop paces the failures once it has been heard.
        if (ended_) return Outcome(IoResult::CallFailed, ENODEV);
        bool waited = false;
        for (;;) {
            // MSG_TRUNC makes recv() answer the datagram's real length, so a report longer than
            // the buffer is seen as such instead of passing as a whole one.
            ssize_t received = ::recv(socket_.Get(), buffer, capacity, MSG_DONTWAIT | MSG_TRUNC);
            if (received > 0) {
                // May exceed capacity: a 70-byte report read into 65 bytes gives 70 here, although
                // only 65 bytes were stored. Callers must compare before using the buffer.
                result.transferred = static_cast<size_t>(received);
                return result;
            }
            if (received == 0) {
                ended_ = true;
                return Outcome(IoResult::CallFailed, ENODEV);
            }
            int error = errno;
            if (error == EINTR) continue;
            if (error != EAGAIN && error != EWOULDBLOCK) {
                ended_ = true;
                // Tells a receive that failed at once from one that failed after a wait.
                return Outcome(waited ? IoResult::ResultFailed : IoResult::CallFailed, error);
            }
            pollfd fds[2] = {{socket_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
            int ready = PollUntil(fds, 2, deadline);
            if (ready < 0) return Outcome(IoResult::WaitFailed, errno);
            // The wake-up is looked at before the time-out and before the socket, so a report that
            // arrives together with it stays queued and the read still ends as woken.
            if (fds[1].revents != 0 || woken_.load()) return Outcome(IoResult::Woken, 0);
            if (ready == 0) return Outcome(IoResult::TimedOut, 0);
            waited = true;
        }
    }

    // Neither woken_ nor ended_ is consulted, so WakeReader does not cut a write short; a blocked
    // one ends by its own time-out.
    IoResult Write(const uint8_t* report, size_t length, int timeoutMs) override {
        IoResult result;
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
        bool waited = false;
        for (;;) {
            // MSG_DONTWAIT makes timeoutMs the limit; a blocking send would follow the handshake
            // time-out still set on this socket.
            ssize_t sent = ::send(socket_.Get(), report, length, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent >= 0) {
                result.transferred = static_cast<size_t>(sent);
                return result;
            }
            int error = errno;
            if (error == EINTR) continue;
            if (error != EAGAIN && error != EWOULDBLOCK)
                return Outcome(waited ? IoResult::ResultFailed : IoResult::CallFailed, error);
            pollfd out = {socket_.Get(), POLLOUT, 0};
            int ready = PollUntil(&out, 1, deadline);
            if (ready < 0) return Outcome(IoResult::WaitFailed, errno);
            if (ready == 0) return Outcome(IoResult::TimedOut, 0);
            // Being writable is only a hint, so the loop tries send() again; if the receiver has
            // hung up meanwhile, that call reports the error.
            waited = true;
        }
    }

    void WakeReader() override {
        // The flag goes first, so a reader roused by the eventfd also finds it set on its next
        // call. The eventfd is needed as well, because a flag alone cannot end a poll() in
        // progress.
        woken_.store(true);
        SignalEventFd(wake_.Get());
    }

private:
    static IoResult Outcome(IoResult::Outcome outcome, int32_t code) {
        IoResult result;
        result.outcome = outcome;
        result.code = code;
        return result;
    }

    UniqueFd socket_;
    UniqueFd wake_;
    std::atomic<bool> woken_{false};
    bool ended_ = false;  // touched by the reading thread only
};

// Watches the bus directory on a thread of its own; the destructor wakes it through an eventfd
// and joins it.
class VirtualBusWatch : public DeviceChangeWatch {
public:
    VirtualBusWatch(UniqueFd inotifyFd, UniqueFd stopFd, DeviceChangeCallback callback)
        : inotify_(std::move(inotifyFd)), stop_(std::move(stopFd)), callback_(std::move(callback)) {
        // Started in the body, once the descriptors and the callback are in place, because Run
        // uses them at once.
        worker_ = boost::thread(&VirtualBusWatch::Run, this);
    }

    // The join waits for a callback in progress, so none runs after destruction. For the same
    // reason the watch must not be destroyed from inside its own callback.
    ~VirtualBusWatch() override {
        SignalEventFd(stop_.Get());
        if (worker_.joinable()) worker_.join();
    }

private:
    void Run() {
        // Events are read in place through a cast pointer, so the buffer needs their alignment.
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            pollfd fds[2] = {{inotify_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
            int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Stopping comes first: changes still queued at that moment are not reported.
            if (fds[1].revents != 0) return;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
            ssize_t length = ::read(inotify_.Get(), buffer, sizeof buffer);
            // The descriptor is non-blocking, so a read that finds nothing returns to poll()
            // instead of hanging where the stop signal could not reach it.
            if (length <= 0) continue;
            bool changed = false;
            for (ssize_t offset = 0; offset < length;) {
                const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                // These events count without looking at a name: an overflow means that some
                // changes were lost, and the other two concern the bus directory itself.
                if (event->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF)) changed = true;
                if (event->len > 0 && HasReceiverSuffix(event->name)) changed = true;
                // Records vary in length: a fixed header, then len bytes of name including
                // padding. A 16-byte header with a 16-byte name field puts the next record 32
                // bytes on.
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            // All events of one read are merged: five sockets created in a burst may lead to a
            // single callback, so the receiver of the call has to enumerate again to learn what
            // changed.
            if (!changed) continue;
            try {
                callback_();
            } catch (...) {
                // A callback only posts a notification; nothing may leave this thread.
            }
        }
    }

    UniqueFd inotify_;
    UniqueFd stop_;
    DeviceChangeCallback callback_;
    boost::thread worker_;
};

class VirtualBusBackend : public HidBackend {
public:
    explicit VirtualBusBackend(const std::string& busDirectory) {
        char resolved[PATH_MAX];
        // Symbolic links are resolved when the directory exists, otherwise the given text is kept.
        // Trailing slashes go, because Enumerate and Claims put exactly one between directory and
        // name.
        if (::realpath(busDirectory.c_str(), resolved))
            directory_ = resolved;
        else
            directory_ = busDirectory;
        while (directory_.size() > 1 && directory_.back() == '/') directory_.pop_back();
    }

    void Enumerate(std::vector<HidInterfacePath>& out) override {
        DIR* directory = ::opendir(directory_.c_str());
        if (!directory) return;
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(directory)) {
            std::string name = entry->d_name;
            if (name[0] != '.' && HasReceiverSuffix(name)) names.push_back(name);
        }
        ::closedir(directory);
        // readdir() promises no order; sorting makes repeated enumerations list the same receivers
        // in the same sequence.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            std::string path = directory_ + "/" + name;
            VirtualBusDescription description;
            HidInterfacePath entry;
            // The probe connection lives only within this condition. Receivers are asked one after
            // another, so each silent one can delay the whole list by its handshake time-out; it
            // is then left out without failing the rest.
            if (!Connect(path, kVirtualBusHelloProbe, description).Valid() ||
                !InterfaceFromDescription(description, path, entry))
                continue;
            out.push_back(entry);
        }
    }

    // Judges the text alone, without touching the file system. With the directory /run/qx, a
    // receiver name directly below it is claimed, while /run/qx/sub/name has a second slash and
    // /run/qxb/name lacks the slash at the boundary. The size test comes first and keeps the index
    // in range.
    bool Claims(const std::string& devicePath) const override {
        return devicePath.size() > directory_.size() + 1 &&
               devicePath.compare(0, directory_.size(), directory_) == 0 &&
               devicePath[directory_.size()] == '/' &&
               devicePath.find('/', directory_.size() + 1) == std::string::npos &&
               HasReceiverSuffix(devicePath);
    }

    std::unique_ptr<HidControl> OpenControl(const std::string& devicePath) override {
        VirtualBusDescription description;
        UniqueFd socketFd = Connect(devicePath, kVirtualBusHelloControl, description);
        if (!socketFd.Valid()) return nullptr;
        return std::unique_ptr<HidControl>(
            new UnixControl(std::move(socketFd), std::move(description)));
    }

    std::unique_ptr<HidStream> OpenStream(const std::string& devicePath) override {
        // Created before connecting, so a shortage of descriptors is noticed before the receiver
        // is told that a stream is opening.
        UniqueFd wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wakeFd.Valid()) return nullptr;
        VirtualBusDescription description;
        // The description is needed only to complete the handshake and is then dropped; the
        // control handle, in contrast, keeps its copy.
        UniqueFd socketFd = Connect(devicePath, kVirtualBusHelloStream, description);
        if (!socketFd.Valid()) return nullptr;
        return std::unique_ptr<HidStream>(new VirtualBusStream(std::move(socketFd), std::move(wakeFd)));
    }

    bool Probe(const std::string& devicePath) override {
        VirtualBusDescription description;
        // Presence means a completed handshake, so a socket file left behind with nobody listening
        // does not count.
        return Connect(devicePath, kVirtualBusHelloProbe, description).Valid();
    }

    std::unique_ptr<DeviceChangeWatch> WatchDeviceChanges(DeviceChangeCallback callback) override {
        UniqueFd inotifyFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        UniqueFd stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!inotifyFd.Valid() || !stopFd.Valid()) return nullptr;
        // Registered before the thread starts, so changes from here on are queued for it. Moves
        // are watched besides creation and deletion, since a socket may be renamed into place. A
        // missing directory, or a path that is not one, fails here and yields no watch.
        if (::inotify_add_watch(inotifyFd.Get(), directory_.c_str(),
                                IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0)
            return nullptr;
        return std::unique_ptr<DeviceChangeWatch>(
            new VirtualBusWatch(std::move(inotifyFd), std::move(stopFd), std::move(callback)));
    }

private:
    std::string directory_;
};

}  // namespace

std::unique_ptr<HidBackend> CreateVirtualBusBackend(const std::string& busDirectory) {
    return std::unique_ptr<HidBackend>(new VirtualBusBackend(busDirectory));
}

}  // namespace platform
}  // namespace dmGantry
