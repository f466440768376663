// Ctrl-C (SIGINT, or the console's Ctrl-C and Ctrl-Break on Windows) and SIGTERM as a request to stop, so that a command can finish or abandon the
// item in flight, say what was done and what was not, and exit with status 130. A second
// interrupt ends the process at once.
#ifndef QX_TOOLS_QXLINK_INTERRUPT_WATCH_H
#define QX_TOOLS_QXLINK_INTERRUPT_WATCH_H

#include <functional>
#include <memory>

namespace qxlink {

const int kInterruptedStatus = 130;

// True once a stop was requested. Any thread.
bool InterruptRequested();
// Records a request to stop and runs the wake-up set below. Any thread; the watch calls it.
void RequestInterrupt();
// Forgets a request, for a process that runs more than one command (the tests). Any thread.
void ClearInterruptRequest();
// Run on every request, to end a wait early (for instance by waking the owner thread's message
// loop); an empty function removes it. Any thread.
void SetInterruptWake(std::function<void()> wake);

// Receives the requests to stop for as long as it lives. On Linux it blocks SIGINT and SIGTERM
// in the constructing thread, and so in every thread started after it, and reads them from a
// signalfd on a thread of its own; on Windows it installs a console control handler, which the
// system runs on a thread it starts for each Ctrl-C or Ctrl-Break. Construct it in main before
// any other thread starts; the destructor stops listening and restores what it changed.
class InterruptWatch {
public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

private:
    class Listener;  // per platform: InterruptWatchPosix.cpp, InterruptWatchWin32.cpp
    std::unique_ptr<Listener> listener_;
};

// A request that arrives while one is already pending: say so and end the process at once.
// Any thread, the watch's own.
[[noreturn]] void StopAtOnce();

}  // namespace qxlink

#endif
