/*
 * Turns SIGINT and SIGTERM into a flag that can be asked for at any time and a wake-up callback
 * that can end a wait. The watch's thread sleeps in poll on a signalfd and an eventfd; a first
 * signal goes through RequestInterrupt, a further one while the flag is still set ends the
 * process, and the destructor writes the eventfd to end the thread.
 */
#include "InterruptWatch.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace qxlink {
namespace {

std::atomic<bool> requested(false);
std::atomic<int> secondInterruptOutput(-1);
std::mutex wakeLock;
std::function<void()>& Wake() {
    static std::function<void()> wake;
    return wake;
}

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

bool InterruptRequested() { return requested.load(); }

void RequestInterrupt() {
    requested.store(true);
    // The callback runs with the lock held, so once SetInterruptWake returns, the old one is no
    // longer running. It must not call RequestInterrupt or SetInterruptWake itself: the mutex is
    // not recursive.
    std::lock_guard<std::mutex> lock(wakeLock);
    if (Wake()) Wake()();
}

void ClearInterruptRequest() { requested.store(false); }

void SetSecondInterruptOutput(int fd) { secondInterruptOutput.store(fd); }

void SetInterruptWake(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(wakeLock);
    Wake() = std::move(wake);
}

InterruptWatch::InterruptWatch() {
    sigset_t set = StopSignals();
    // Blocked signals stay pending for the signalfd to read; unblocked, they would take their
    // default effect and end the process.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    signals_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (signals_ < 0 || stop_ < 0) {
        // Without the watch the signals keep their default effect.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    thread_ = std::thread([this] { Run(); });
}

InterruptWatch::~InterruptWatch() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        if (::write(stop_, &one, sizeof one) == sizeof one) thread_.join();
        else thread_.detach();
    }
    SetInterruptWake(std::function<void()>());
    if (signals_ >= 0) ::close(signals_);
    if (stop_ >= 0) ::close(stop_);
    sigset_t set = StopSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void InterruptWatch::Run() {
    for (;;) {
        pollfd fds[2] = {{signals_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;  // the signals stay blocked: a request is then never seen, but nothing spins
        }
        // Checked first, so a stop wins over a signal that arrives with it.
        if (fds[1].revents) return;
        if (!fds[0].revents) continue;
        signalfd_siginfo info;
        if (::read(signals_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        if (InterruptRequested()) {
            static const char kAgain[] = "\nqxlink: Interrupted again; stopping at once.\n";
            const int output = secondInterruptOutput.load();
            ssize_t ignored = ::write(output >= 0 ? output : STDERR_FILENO, kAgain, sizeof kAgain - 1);
            (void)ignored;
            // Runs no destructors or exit handlers, so nothing the command still holds can delay
            // the end.
            std::_Exit(kInterruptedStatus);
        }
        RequestInterrupt();
    }
}

}  // namespace qxlink
