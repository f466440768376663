// Ctrl-C as the platform delivers it reaches the watch as a request to stop, and a second one
// ends the process with status 130, saying so even while the trace filter holds standard error.
#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "InterruptWatch.h"
#include "LibraryTraceFilter.h"

namespace qxlink {
namespace {

#if defined(_WIN32)
// A console of the test's own, so the event reaches no other process (ctest's included).
bool PressCtrlC() {
    static const bool ownConsole = (::FreeConsole(), ::AllocConsole() != 0);
    return ownConsole && ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
}
#else
bool PressCtrlC() { return ::kill(::getpid(), SIGINT) == 0; }
#endif

// Waits, woken by the watch, until a request has been seen or five seconds have passed.
bool RequestArrives() {
    std::mutex lock;
    std::condition_variable woken;
    SetInterruptWake([&] {
        std::lock_guard<std::mutex> hold(lock);
        woken.notify_all();
    });
    bool pressed = PressCtrlC();
    bool seen = false;
    {
        std::unique_lock<std::mutex> hold(lock);
        seen = pressed && woken.wait_for(hold, std::chrono::seconds(5), [] { return InterruptRequested(); });
    }
    SetInterruptWake(std::function<void()>());
    return seen;
}

TEST(InterruptWatch, CtrlCBecomesARequestAndLeavesTheProcessRunning) {
    ClearInterruptRequest();
    {
        InterruptWatch watch;
        EXPECT_FALSE(InterruptRequested());
        EXPECT_TRUE(RequestArrives());
    }
    ClearInterruptRequest();
}

TEST(InterruptWatchDeathTest, ASecondCtrlCEndsTheProcessWithStatus130) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            InterruptWatch watch;
            // As qxlink runs: its last words must not be left in the filter's pipe.
            LibraryTraceFilter filter;
            if (!RequestArrives()) std::_Exit(1);
            PressCtrlC();
            // The watch ends the process; this wait is only its upper bound.
            std::mutex lock;
            std::condition_variable never;
            std::unique_lock<std::mutex> hold(lock);
            never.wait_for(hold, std::chrono::seconds(5));
            std::_Exit(2);
        },
        ::testing::ExitedWithCode(kInterruptedStatus), "Interrupted again; stopping at once.");
}

}  // namespace
}  // namespace qxlink
