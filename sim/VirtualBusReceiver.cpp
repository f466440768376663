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
const char kHelloPrefix[] = "QXVBUS/1 ";

std::string SystemError(int code) { return std::strerror(code); }

// The strings of a description line end at the line break, so one may not carry one.
std::string OneLine(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c == '\n' || c == '\r') c = ' ';
    return out;
}

std::string TrimLine(const char* data, size_t length) {
    std::string text(data, length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '\0')) text.pop_back();
    return text;
}

}  // namespace

struct VirtualBusReceiver::Connection {
    enum Kind { AwaitingHello, Control, Stream, Probe };

    explicit Connection(int fd) : fd(fd) {}
    UniqueFd fd;
    Kind kind = AwaitingHello;
    std::deque<std::vector<uint8_t> > out;
};

HidStrings HidStrings::FromIdentity(const Identity& identity) {
    HidStrings s;
    s.manufacturer = identity.manufacturer;
    s.product = identity.modelName;
    s.serial = identity.serial;
    return s;
}

std::string InstanceIdFor(const std::string& name) {
    return dmGantry::FormatMessage("HID\\VID_%04X&PID_%04X\\%s", static_cast<unsigned>(QX_RECEIVER_VENDOR_ID),
                                   static_cast<unsigned>(QX_RECEIVER_PRODUCT_ID), name.c_str());
}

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
    if (socketPath_.size() >= sizeof address.sun_path)
        throw std::runtime_error(dmGantry::FormatMessage(
            "The socket path %s is too long for a Unix-domain socket.", socketPath_.c_str()));
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);

    struct stat st;
    if (::stat(busDirectory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error(
            dmGantry::FormatMessage("The virtual bus directory %s does not exist.", busDirectory.c_str()));
    if (::lstat(socketPath_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            throw std::runtime_error(dmGantry::FormatMessage(
                "The path %s exists and is not a socket, so the receiver cannot be plugged in there.",
                socketPath_.c_str()));
        UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        if (probe.Valid() &&
            ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            throw std::runtime_error(dmGantry::FormatMessage(
                "Another receiver is already plugged in at %s.", socketPath_.c_str()));
        ::unlink(socketPath_.c_str());  // left behind by a receiver that did not unplug
    }

    // Plugged in atomically: bound and listening under a name the library ignores, then renamed,
    // so the .qxr name never stands for a socket that refuses connections.
    const std::string pendingPath = socketPath_ + ".tmp";
    sockaddr_un pendingAddress = address;
    if (pendingPath.size() >= sizeof pendingAddress.sun_path)
        throw std::runtime_error(dmGantry::FormatMessage(
            "The socket path %s is too long for a Unix-domain socket.", pendingPath.c_str()));
    std::memcpy(pendingAddress.sun_path, pendingPath.c_str(), pendingPath.size() + 1);
    if (::lstat(pendingPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(pendingPath.c_str());  // left behind by a receiver that stopped while plugging in

    listenFd_ = UniqueFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listenFd_.Valid())
        throw std::runtime_error(
            dmGantry::FormatMessage("The receiver's socket could not be created: %s.", SystemError(errno).c_str()));
    if (::bind(listenFd_.Get(), reinterpret_cast<const sockaddr*>(&pendingAddress), sizeof pendingAddress) != 0)
        throw std::runtime_error(dmGantry::FormatMessage("The receiver could not bind %s: %s.", pendingPath.c_str(),
                                                         SystemError(errno).c_str()));
    if (::listen(listenFd_.Get(), 16) != 0) {
        int code = errno;
        ::unlink(pendingPath.c_str());
        throw std::runtime_error(dmGantry::FormatMessage("The receiver could not listen on %s: %s.",
                                                         pendingPath.c_str(), SystemError(code).c_str()));
    }
    if (::rename(pendingPath.c_str(), socketPath_.c_str()) != 0) {
        int code = errno;
        ::unlink(pendingPath.c_str());
        throw std::runtime_error(dmGantry::FormatMessage("The receiver could not be plugged in as %s: %s.",
                                                         socketPath_.c_str(), SystemError(code).c_str()));
    }
    if (::lstat(socketPath_.c_str(), &st) == 0) {
        socketDevice_ = st.st_dev;
        socketInode_ = st.st_ino;
    }
    wakeFd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFd_.Valid()) {
        int code = errno;
        ::unlink(socketPath_.c_str());
        throw std::runtime_error(dmGantry::FormatMessage("The receiver's wake-up event could not be created: %s.",
                                                         SystemError(code).c_str()));
    }

    HidStrings strings = options.strings ? *options.strings : HidStrings::FromIdentity(config.identity);
    description_ = "QXVBUS/1 OK\ninstance=" + instanceId_ + "\ninput=" + std::to_string(inputLength_) +
                   "\noutput=" + std::to_string(outputLength_) + "\n";
    if (strings.manufacturer) description_ += "manufacturer=" + OneLine(*strings.manufacturer) + "\n";
    if (strings.product) description_ += "product=" + OneLine(*strings.product) + "\n";
    if (strings.serial) description_ += "serial=" + OneLine(*strings.serial) + "\n";

    try {
        firmware_.reset(new Firmware(
            config, [this](const uint8_t* report, size_t length) { OnFirmwareReport(report, length); },
            [this] { OnFirmwareUnplug(); }));
        io_ = boost::thread([this] { Run(); });
    } catch (...) {
        firmware_.reset();
        ::unlink(socketPath_.c_str());
        throw;
    }
}

VirtualBusReceiver::~VirtualBusReceiver() {
    Unplug();
    firmware_.reset();  // its worker may still call the sink until it is joined
}

std::string VirtualBusReceiver::Description() const { return description_; }

void VirtualBusReceiver::SetAcceptBuffers(bool accept) { acceptBuffers_ = accept; }

void VirtualBusReceiver::Wake() {
    uint64_t one = 1;
    ssize_t written = ::write(wakeFd_.Get(), &one, sizeof one);
    (void)written;  // a full counter already wakes the poll
}

void VirtualBusReceiver::OnFirmwareReport(const uint8_t* report, size_t length) {
    {
        boost::unique_lock<boost::mutex> lock(mutex_);
        if (unplugRequested_ || unplugged_) return;
        outgoing_.emplace_back(report, report + length);
    }
    Wake();
}

void VirtualBusReceiver::OnFirmwareUnplug() {
    {
        boost::unique_lock<boost::mutex> lock(mutex_);
        unplugRequested_ = true;
    }
    Wake();
}

void VirtualBusReceiver::Unplug() {
    bool onIoThread;
    {
        boost::unique_lock<boost::mutex> lock(mutex_);
        unplugRequested_ = true;
        onIoThread = ioThreadId_ == boost::this_thread::get_id();
    }
    Wake();
    if (onIoThread) return;  // from the unplug callback: the loop has already ended
    boost::unique_lock<boost::mutex> join(joinMutex_);
    if (io_.joinable()) io_.join();
}

bool VirtualBusReceiver::IsPlugged() const {
    boost::unique_lock<boost::mutex> lock(mutex_);
    return !unplugged_;
}

bool VirtualBusReceiver::WaitUntilUnplugged(boost::chrono::milliseconds timeout) const {
    boost::unique_lock<boost::mutex> lock(mutex_);
    auto deadline = boost::chrono::steady_clock::now() + timeout;
    while (!unplugged_) {
        if (unpluggedChanged_.wait_until(lock, deadline) == boost::cv_status::timeout) return unplugged_;
    }
    return true;
}

void VirtualBusReceiver::Run() {
    {
        boost::unique_lock<boost::mutex> lock(mutex_);
        ioThreadId_ = boost::this_thread::get_id();
    }
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back(pollfd{wakeFd_.Get(), POLLIN, 0});
        fds.push_back(pollfd{listenFd_.Get(), POLLIN, 0});
        for (const auto& c : connections_)
            fds.push_back(pollfd{c->fd.Get(), static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
        int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0 && errno != EINTR) break;  // cannot happen with valid descriptors; unplug then
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            ssize_t got = ::read(wakeFd_.Get(), &count, sizeof count);
            (void)got;
        }
        std::deque<std::vector<uint8_t> > reports;
        {
            boost::unique_lock<boost::mutex> lock(mutex_);
            if (unplugRequested_) break;
            reports.swap(outgoing_);
        }
        for (const auto& c : connections_)
            if (c->kind == Connection::Stream) c->out.insert(c->out.end(), reports.begin(), reports.end());

        std::vector<bool> keep(connections_.size(), true);
        for (size_t i = 0; i < connections_.size(); ++i) {
            short events = ready > 0 ? fds[i + 2].revents : 0;
            if (events & POLLIN) keep[i] = Serve(*connections_[i]);
            else if (events & (POLLHUP | POLLERR | POLLNVAL)) keep[i] = false;
            if (keep[i] && !connections_[i]->out.empty()) keep[i] = Flush(*connections_[i]);
        }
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
        const char* text = reinterpret_cast<const char*>(buffer.data());
        switch (c.kind) {
        case Connection::AwaitingHello: {
            std::string hello = TrimLine(text, length);
            if (hello == "QXVBUS/1 CONTROL") c.kind = Connection::Control;
            else if (hello == "QXVBUS/1 STREAM") c.kind = Connection::Stream;
            else if (hello == "QXVBUS/1 PROBE") c.kind = Connection::Probe;
            else return false;  // not a bus client
            if (c.kind == Connection::Stream) firmware_->ResetLink();
            c.out.emplace_back(description_.begin(), description_.end());
            break;
        }
        case Connection::Control: {
            std::string line = TrimLine(text, length);
            std::string prefix = std::string(kHelloPrefix) + "BUFFERS ";
            bool valid = line.compare(0, prefix.size(), prefix) == 0 && line.size() > prefix.size() &&
                         line.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
            std::string answer = valid && acceptBuffers_ ? "QXVBUS/1 OK" : "QXVBUS/1 REFUSED";
            c.out.emplace_back(answer.begin(), answer.end());
            break;
        }
        case Connection::Stream:
            if (msg.msg_flags & MSG_TRUNC) length = buffer.size();
            firmware_->TakeOutputReport(buffer.data(), length);
            break;
        case Connection::Probe:
            break;  // the host only wanted to know we are here
        }
    }
}

bool VirtualBusReceiver::Flush(Connection& c) {
    while (!c.out.empty()) {
        const std::vector<uint8_t>& datagram = c.out.front();
        ssize_t n = ::send(c.fd.Get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        c.out.pop_front();
    }
    return true;
}

void VirtualBusReceiver::Shutdown() {
    struct stat st;
    if (::lstat(socketPath_.c_str(), &st) == 0 && st.st_dev == socketDevice_ && st.st_ino == socketInode_)
        ::unlink(socketPath_.c_str());
    listenFd_.Reset();
    connections_.clear();  // closing is what the host sees as the unplug
    {
        boost::unique_lock<boost::mutex> lock(mutex_);
        unplugged_ = true;
        outgoing_.clear();
    }
    unpluggedChanged_.notify_all();
    if (onUnplugged_) onUnplugged_();
}

}  // namespace sim
