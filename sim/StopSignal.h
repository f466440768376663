// What ends qx-receiver-sim: SIGINT or SIGTERM (on Windows Ctrl+C, Ctrl+Break or closing the
// console), or the simulated receiver unplugging itself. Construct it in main before any other
// thread starts: on Linux it blocks the two signals in the constructing thread, and so in every
// thread started after it, and reads them from a signalfd; on Windows it installs a console
// control handler. StopSignalPosix.cpp and StopSignalWin32.cpp hold the two halves.
#ifndef QX_SIM_STOP_SIGNAL_H
#define QX_SIM_STOP_SIGNAL_H

#include <memory>

namespace sim {

class StopSignal {
public:
    // Throws std::runtime_error with a sentence when the signals cannot be watched.
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // The receiver unplugged itself. Any thread; returns at once.
    void Unplugged();
    // Blocks the calling thread until a stop signal arrives or Unplugged was called.
    void Wait();

private:
    class Watch;  // per platform
    std::unique_ptr<Watch> watch_;
};

}  // namespace sim

#endif
