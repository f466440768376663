#include "InterruptWatch.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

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
    // Standard error is unbuffered: the sentence is written before the process ends.
    std::fputs("\nqxlink: Interrupted again; stopping at once.\n", stderr);
    std::_Exit(kInterruptedStatus);
}

}  // namespace qxlink
