#include "InterruptWatch.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "LibraryTraceFilter.h"

namespace qxlink {
namespace {

std::atomic<bool> requested(false);
std::mutex wakeLock;
std::function<void()>& Wake() {
    static std::function<void()> wake;
    return wake;
}

}  // namespace

bool InterruptRequested() { return requested.load(); }

void RequestInterrupt() {
    requested.store(true);
    std::lock_guard<std::mutex> lock(wakeLock);
    if (Wake()) Wake()();
}

void ClearInterruptRequest() { requested.store(false); }

void SetInterruptWake(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(wakeLock);
    Wake() = std::move(wake);
}

void StopAtOnce() {
    static const char kAgain[] = "\nqxlink: Interrupted again; stopping at once.\n";
    LibraryTraceFilter::WriteUnfiltered(kAgain, sizeof kAgain - 1);
    std::_Exit(kInterruptedStatus);
}

}  // namespace qxlink
