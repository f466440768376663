// Ctrl-C (SIGINT) and SIGTERM as a request to stop, so that a command can finish or abandon the
// item in flight, say what was done and what was not, and exit with status 130. A second
// interrupt ends the process at once.
#ifndef QX_TOOLS_QXLINK_INTERRUPT_WATCH_H
#define QX_TOOLS_QXLINK_INTERRUPT_WATCH_H

#include <functional>
#include <thread>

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
// Where the sentence of a second interrupt is written: the terminal's own standard error while
// descriptor 2 runs through a filter whose thread would not pass it on before the process ends;
// -1 for descriptor 2. Any thread.
void SetSecondInterruptOutput(int fd);

// Blocks SIGINT and SIGTERM in the constructing thread, and so in every thread started after
// it, and receives them through a signalfd on a thread of its own. Construct it in main before
// any other thread starts; the destructor stops the thread and restores the signal mask.
class InterruptWatch {
public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

private:
    void Run();
    int signals_ = -1;  // signalfd
    int stop_ = -1;     // eventfd written by the destructor
    std::thread thread_;
};

}  // namespace qxlink

#endif
