/*
 * Serves a simulated receiver over a Unix-domain SOCK_SEQPACKET socket from a single poll loop.
 * The constructor claims the socket path, then starts the firmware and the I/O thread, which stays
 * in Run until an unplug is asked for or poll fails. A round takes the queued reports, copies them
 * to the stream connections, serves and flushes the connections, and accepts new ones last. Other
 * threads reach the loop through the locked queue behind TakeOutgoing and through Wake. Shutdown
 * runs on the I/O thread too, so connections_ needs no lock.
 */
#include "VirtualBusReceiver.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "FormattedMessage.h"

namespace sim {

namespace {

constexpr size_t kMaxDatagram = 65536;

std::string SystemError(int code) { return std::strerror(code); }

}  // namespace

// The out queue holds whole datagrams in sending order; Flush drops the front one only after send
// has taken it.
struct VirtualBusReceiver::Connection {
    explicit Connection(int fd) : fd(fd) {}
    UniqueFd fd;
    ConnectionKind kind = ConnectionKind::AwaitingHello;
    std::deque<std::vector<uint8_t> > out;
};

VirtualBusReceiver::VirtualBusReceiver(const std::string& busDirectory, const std::string& name,
                                       const Config& config, const BusOptions& options)
    : socketPath_(busDirectory + "/" + name + ".qxr"),
      instanceId_(InstanceIdFor(name)),
      inputLength_(config.inputReportLength),
      outputLength_(config.outputReportLength),
      acceptBuffers_(options.acceptBuffers),
      onUnplugged_(options.onUnplugged) {
    if (name.empty() || name.find('/') != std::string::npos)
        throw std::runtime_error("A virtual receiver's name must be non-empty and must not contain a slash.");
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too, hence >=: with Linux's 108-byte sun_path the longest path
    // is 107 characters.
    if (socketPath_.size() >= sizeof address.sun_path)
        throw std::runtime_error(dmGantry::FormatText(
            "The socket path %s is too long for a Unix-domain socket.", socketPath_.c_str()));
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);

    struct stat st;
    if (::stat(busDirectory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error(
            dmGantry::FormatText("The virtual bus directory %s does not exist.", busDirectory.c_str()));
    // lstat does not follow a symbolic link, so a link at this path counts as "not a socket" and
    // is refused rather than followed.
    if (::lstat(socketPath_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            throw std::runtime_error(dmGantry::FormatText(
                "The path %s exists and is not a socket, so the receiver cannot be plugged in there.",
                socketPath_.c_str()));
        // A socket file outlives its process, so its presence proves nothing. Only a connect that
        // succeeds shows that somebody is still listening.
        UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        if (probe.Valid() &&
            ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            throw std::runtime_error(dmGantry::FormatText(
                "Another receiver is already plugged in at %s.", socketPath_.c_str()));
        ::unlink(socketPath_.c_str());  // left behind by a receiver that did not unplug
    }

    // Plugged in atomically: bound and listening under a name the library ignores, then renamed,
    // so the .qxr name never stands for a socket that refuses connections.
    const std::string pendingPath = socketPath_ + ".tmp";
    sockaddr_un pendingAddress = address;
    // The suffix adds four characters, so a 104-character path passes the first check but makes
    // 108 here and is refused.
    if (pendingPath.size() >= sizeof pendingAddress.sun_path)
        throw std::runtime_error(dmGantry::FormatText(
            "The socket path %s is too long for a Unix-domain socket.", pendingPath.c_str()));
    std::memcpy(pendingAddress.sun_path, pendingPath.c_str(), pendingPath.size() + 1);
    if (::lstat(pendingPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(pendingPath.c_str());  // left behind by a receiver that stopped while plugging in

    // Non-blocking, because Accept keeps calling accept4 until it fails and would otherwise hang
    // the I/O thread.
    listenFd_ = UniqueFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listenFd_.Valid())
        throw std::runtime_error(
            dmGantry::FormatText("The receiver's socket could not be created: %s.", SystemError(errno).c_str()));
    if (::bind(listenFd_.Get(), reinterpret_cast<const sockaddr*>(&pendingAddress), sizeof pendingAddress) != 0)
        throw std::runtime_error(dmGantry::FormatText("The receiver could not bind %s: %s.", pendingPath.c_str(),
                                                         SystemError(errno).c_str()));
    if (::listen(listenFd_.Get(), 16) != 0) {
        // errno is saved first, as unlink may overwrite it before the message is built.
        int code = errno;
        ::unlink(pendingPath.c_str());
        throw std::runtime_error(dmGantry::FormatText("The receiver could not listen on %s: %s.",
                                                         pendingPath.c_str(), SystemError(code).c_str()));
    }
    if (::rename(pendingPath.c_str(), socketPath_.c_str()) != 0) {
        int code = errno;
        ::unlink(pendingPath.c_str());
        throw std::runtime_error(dmGantry::FormatText("The receiver could not be plugged in as %s: %s.",
                                                         socketPath_.c_str(), SystemError(code).c_str()));
    }
    // The rename kept the inode, so this pair identifies our socket when Shutdown decides whether
    // the path is still ours to remove.
    if (::lstat(socketPath_.c_str(), &st) == 0) {
        socketDevice_ = st.st_dev;
        socketInode_ = st.st_ino;
    }
    // Must exist before StartServing: the firmware's callbacks write to it through Wake, and Run
    // polls it.
    wakeFd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFd_.Valid()) {
        int code = errno;
        ::unlink(socketPath_.c_str());
        throw std::runtime_error(dmGantry::FormatText("The receiver's wake-up event could not be created: %s.",
                                                         SystemError(code).c_str()));
    }

    BuildDescription(config, options);

    try {
        StartServing(config);
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the firmware is stopped
        // and the socket file removed here.
        firmware_.reset();
        ::unlink(socketPath_.c_str());
        throw;
    }
}

// Unplug joins the I/O thread first, because that thread calls into firmware_. The firmware then
// goes while the mutex, the queue and the wake-up descriptor its callbacks use still exist.
VirtualBusReceiver::~VirtualBusReceiver() {
    Unplug();
    firmware_.reset();  // its worker may still call the sink until it is joined
}

// The eventfd adds up its writes, so several wakes may merge into one. That loses nothing, since
// TakeOutgoing takes the whole queue at once.
void VirtualBusReceiver::Wake() {
    uint64_t one = 1;
    ssize_t written = ::write(wakeFd_.Get(), &one, sizeof one);
    (void)written;  // a full counter already wakes the poll
}

// Within a round, fds[0] is the wake-up event, fds[1] the listening socket and fds[i + 2] belongs
// to connections_[i]. So connections_ may not grow or shrink until the serving loop has finished
// with these indexes.
void VirtualBusReceiver::Run() {
    MarkIoThread();
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back(pollfd{wakeFd_.Get(), POLLIN, 0});
        fds.push_back(pollfd{listenFd_.Get(), POLLIN, 0});
        for (const auto& c : connections_)
            fds.push_back(pollfd{c->fd.Get(), static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
        int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0 && errno != EINTR) break;  // cannot happen with valid descriptors; unplug then
        // The count is cleared before the queue is taken. A report queued after the swap then
        // leaves the event readable for the next poll; clearing it afterwards could leave that
        // report waiting.
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            ssize_t got = ::read(wakeFd_.Get(), &count, sizeof count);
            (void)got;
        }
        std::deque<std::vector<uint8_t> > reports;
        if (!TakeOutgoing(reports)) break;
        // Reports are handed out before hellos are served, so a connection that becomes a stream
        // in this round starts with the next round's reports.
        for (const auto& c : connections_)
            if (c->kind == ConnectionKind::Stream) c->out.insert(c->out.end(), reports.begin(), reports.end());

        std::vector<bool> keep(connections_.size(), true);
        for (size_t i = 0; i < connections_.size(); ++i) {
            short events = ready > 0 ? fds[i + 2].revents : 0;
            // Input is tested before hang-up: a client that sent a message and closed at once
            // raises both, and its message is still handled before Serve meets the end.
            if (events & POLLIN) keep[i] = Serve(*connections_[i]);
            else if (events & (POLLHUP | POLLERR | POLLNVAL)) keep[i] = false;
            // Tried without waiting for POLLOUT, so a fresh reply or report usually leaves in the
            // same round; what does not fit makes the next poll ask for POLLOUT.
            if (keep[i] && !connections_[i]->out.empty()) keep[i] = Flush(*connections_[i]);
        }
        // Going backwards, an erase shifts only entries already visited, so keep[i] still matches
        // connections_[i].
        for (size_t i = connections_.size(); i-- > 0;)
            if (!keep[i]) connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
        if (fds[1].revents & POLLIN) Accept();
    }
    Shutdown();
}

void VirtualBusReceiver::Accept() {
    for (;;) {
        int fd = ::accept4(listenFd_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // EAGAIN, or a client that went before we took it
        connections_.emplace_back(new Connection(fd));
    }
}

// Reads datagrams until none is left. Each is one whole message, and the reply is only queued
// here; Run flushes it afterwards. False means that the peer closed, the socket failed or
// HandleMessage rejected the message.
bool VirtualBusReceiver::Serve(Connection& c) {
    std::vector<uint8_t> buffer(kMaxDatagram);
    for (;;) {
        iovec iov{buffer.data(), buffer.size()};
        msghdr msg;
        std::memset(&msg, 0, sizeof msg);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t n = ::recvmsg(c.fd.Get(), &msg, MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (n == 0) return false;  // the host closed this handle
        size_t length = static_cast<size_t>(n);
        if (c.kind == ConnectionKind::Stream && (msg.msg_flags & MSG_TRUNC)) length = buffer.size();
        std::vector<uint8_t> reply;
        if (!HandleMessage(c.kind, buffer.data(), length, reply)) return false;
        if (!reply.empty()) c.out.push_back(std::move(reply));
    }
}

// A SOCK_SEQPACKET send takes a datagram whole or not at all, so no offset is kept. A full socket
// buffer returns true with the rest still queued.
bool VirtualBusReceiver::Flush(Connection& c) {
    while (!c.out.empty()) {
        const std::vector<uint8_t>& datagram = c.out.front();
        // Without MSG_NOSIGNAL, sending to a client that has gone would raise SIGPIPE, which by
        // default ends the process.
        ssize_t n = ::send(c.fd.Get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        c.out.pop_front();
    }
    return true;
}

void VirtualBusReceiver::Shutdown() {
    struct stat st;
    // The path may by now belong to another receiver that replaced ours, so it is removed only if
    // device and inode match those recorded at plug-in.
    if (::lstat(socketPath_.c_str(), &st) == 0 && st.st_dev == socketDevice_ && st.st_ino == socketInode_)
        ::unlink(socketPath_.c_str());
    listenFd_.Reset();
    connections_.clear();  // closing is what the host sees as the unplug
    // Comes last, because it releases WaitUntilUnplugged, whose callers may expect the socket and
    // connections to be gone.
    FinishUnplug();
}

}  // namespace sim
