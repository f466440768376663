/*
 * Receives SIGINT and SIGTERM through a signalfd on a separate thread, so the response runs as
 * ordinary code rather than in a signal handler. InterruptWatch owns a Listener whose constructor
 * blocks the signals and starts the thread, and whose destructor wakes it through an eventfd to
 * end it. A first signal goes to RequestInterrupt, one that finds a request already made to
 * StopAtOnce.
 */
#include "InterruptWatch.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

namespace qxlink {
namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

class InterruptWatch::Listener {
public:
    Listener() {
        sigset_t set = StopSignals();
        if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
        signals_ = ::signalfd(-1, &set, SFD_CLOEXEC);
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        // Whichever descriptor did open stays in its member for the destructor to close.
        if (signals_ < 0 || stop_ < 0) {
            // Without the watch the signals keep their default effect.
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            return;
        }
        thread_ = std::thread([this] { Run(); });
    }

    ~Listener() {
        if (thread_.joinable()) {
            // An eventfd write carries an 8-byte count; a nonzero one makes stop_ readable and so
            // ends the poll in Run.
            uint64_t one = 1;
            if (::write(stop_, &one, sizeof one) == sizeof one) thread_.join();
            else thread_.detach();
        }
        if (signals_ >= 0) ::close(signals_);
        if (stop_ >= 0) ::close(stop_);
        sigset_t set = StopSignals();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }

private:
    void Run() {
        for (;;) {
            pollfd fds[2] = {{signals_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;  // the signals stay blocked: a request is then never seen, but nothing spins
            }
            if (fds[1].revents) return;
            if (!fds[0].revents) continue;
            signalfd_siginfo info;
            if (::read(signals_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
            if (InterruptRequested()) StopAtOnce();
            RequestInterrupt();
        }
    }

    int signals_ = -1;  // signalfd
    int stop_ = -1;     // eventfd written by the destructor
    std::thread thread_;
};

InterruptWatch::InterruptWatch() : listener_(new Listener()) {}

InterruptWatch::~InterruptWatch() {
    // The listener ends first, so the callback stays in place while its thread may still handle a
    // signal.
    listener_.reset();
    SetInterruptWake(std::function<void()>());
}

}  // namespace qxlink
