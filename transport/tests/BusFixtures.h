// A bus directory of its own per test, and the smallest receiver end of the virtual bus, so
// the library's side can be driven and observed report by report.
#ifndef QX_TRANSPORT_TESTS_BUS_FIXTURES_H
#define QX_TRANSPORT_TESTS_BUS_FIXTURES_H

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PosixCompat.h"

namespace dmGantry {
namespace testing_support {

inline const char kDescription[] =
    "QXVBUS/1 OK\ninstance=HID\\VID_2E4C&PID_0A51\\test-1\ninput=65\noutput=65\n"
    "manufacturer=Vantrel\nproduct=QX Receiver";

// A bus directory that is removed with everything in it.
class BusDirectory {
public:
    BusDirectory() {
        char name[] = "/tmp/qxbus-XXXXXX";
        path_ = ::mkdtemp(name) ? name : "";
    }
    ~BusDirectory() {
#if defined(_WIN32)
        std::string command = "rmdir /s /q \"" + path_ + "\"";
#else
        std::string command = "rm -rf '" + path_ + "'";
#endif
        if (!path_.empty() && std::system(command.c_str()) != 0) std::perror("rm");
    }
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The receiver end below speaks the Unix-domain form of the bus.
#if !defined(_WIN32)
inline int Listen(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The smallest receiver end of the bus: answers every hello with its description (unless it
// is told to stay mute), answers BUFFERS up to a count, and hands stream connections to the
// test, which then plays the receiver's reports by hand.
class TestReceiver {
public:
    TestReceiver(const BusDirectory& bus, const std::string& name, std::string description = kDescription,
                 bool answers = true, uint32_t maxBuffers = 512)
        : path_(bus.File(name)), description_(std::move(description)), answers_(answers),
          maxBuffers_(maxBuffers) {
        std::string temporary = path_ + ".tmp";
        listen_ = Listen(temporary);
        if (listen_ < 0 || ::rename(temporary.c_str(), path_.c_str()) != 0) ADD_FAILURE() << "cannot plug in";
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        worker_ = std::thread(&TestReceiver::Run, this);
    }
    ~TestReceiver() { Unplug(); }

    const std::string& Path() const { return path_; }

    // The receiver's end of the latest stream connection, or -1 after ten seconds.
    int WaitForStream() {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait_for(guard, std::chrono::seconds(10), [&] { return !streams_.empty(); });
        return streams_.empty() ? -1 : streams_.back();
    }

    // Removes the socket and closes every connection.
    void Unplug() {
        if (!worker_.joinable()) return;
        ::unlink(path_.c_str());
        uint64_t one = 1;
        if (::write(stop_, &one, sizeof one) != sizeof one) std::perror("eventfd");
        worker_.join();
        for (int fd : connections_) ::close(fd);
        ::close(listen_);
        ::close(stop_);
    }

private:
    void Run() {
        for (;;) {
            std::vector<pollfd> fds = {{stop_, POLLIN, 0}, {listen_, POLLIN, 0}};
            for (int fd : controls_) fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) return;
            if (fds[0].revents) return;
            if (fds[1].revents) Accept();
            for (size_t i = 2; i < fds.size(); ++i)
                if (fds[i].revents) AnswerControl(fds[i].fd);
        }
    }

    void Accept() {
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        connections_.push_back(fd);
        char hello[256] = {};
        pollfd wait = {fd, POLLIN, 0};
        if (::poll(&wait, 1, 1000) != 1 || ::recv(fd, hello, sizeof hello - 1, 0) <= 0) return;
        if (!answers_) return;
        ::send(fd, description_.data(), description_.size(), MSG_NOSIGNAL);
        std::string kind(hello);
        if (kind == "QXVBUS/1 CONTROL") controls_.push_back(fd);
        if (kind == "QXVBUS/1 STREAM") {
            std::lock_guard<std::mutex> guard(lock_);
            streams_.push_back(fd);
            changed_.notify_all();
        }
    }

    void AnswerControl(int fd) {
        char request[256] = {};
        if (::recv(fd, request, sizeof request - 1, MSG_DONTWAIT) <= 0) {
            controls_.erase(std::find(controls_.begin(), controls_.end(), fd));
            return;
        }
        unsigned count = 0;
        bool accepted = std::sscanf(request, "QXVBUS/1 BUFFERS %u", &count) == 1 && count <= maxBuffers_;
        const char* answer = accepted ? "QXVBUS/1 OK" : "QXVBUS/1 REFUSED";
        ::send(fd, answer, std::strlen(answer), MSG_NOSIGNAL);
    }

    std::string path_;
    std::string description_;
    bool answers_;
    uint32_t maxBuffers_;
    int listen_ = -1;
    int stop_ = -1;
    std::vector<int> connections_;  // worker only, then the destructor
    std::vector<int> controls_;     // worker only
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<int> streams_;
    std::thread worker_;
};

#endif  // !_WIN32

}  // namespace testing_support
}  // namespace dmGantry

#endif
