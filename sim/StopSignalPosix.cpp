/*
 * Turns SIGINT, SIGTERM and an explicit unplug call into readable descriptors, so that one poll
 * waits for whichever comes first. The constructor blocks the signals and opens a signalfd and an
 * eventfd; Unplugged writes to the eventfd, and Wait sleeps until either descriptor is readable.
 */
#include "StopSignal.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "UniqueFd.h"

namespace sim {

using dmGantry::UniqueFd;

class StopSignal::Watch {
public:
    Watch() {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        // Blocked before any thread exists, so that only the signalfd ever sees them.
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        signals_ = UniqueFd(::signalfd(-1, &signals, SFD_CLOEXEC));
        unplugged_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
        if (!signals_.Valid() || !unplugged_.Valid())
            throw std::runtime_error(std::string("The signal and unplug events could not be set up: ") +
                                     std::strerror(errno) + ".");
    }

    void Unplugged() {
        uint64_t one = 1;
        ssize_t n = ::write(unplugged_.Get(), &one, sizeof one);
        (void)n;  // a full counter has been written to already
    }

    // Takes a pending signal off the signalfd but leaves the eventfd's count alone, so once
    // Unplugged has run, earlier or later calls to Wait return at once.
    void Wait() {
        pollfd fds[2] = {{signals_.Get(), POLLIN, 0}, {unplugged_.Get(), POLLIN, 0}};
        // Only an interruption by some other signal's handler restarts the poll; another error
        // ends the wait.
        while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info;
            ssize_t n = ::read(signals_.Get(), &info, sizeof info);
            (void)n;
        }
    }

private:
    UniqueFd signals_;
    UniqueFd unplugged_;
};

StopSignal::StopSignal() : watch_(new Watch()) {}
StopSignal::~StopSignal() = default;
void StopSignal::Unplugged() { watch_->Unplugged(); }
void StopSignal::Wait() { watch_->Wait(); }

}  // namespace sim
