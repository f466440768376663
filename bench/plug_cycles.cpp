// Plugs a simulated receiver into a temporary virtual bus and unplugs it again, cycle after
// cycle, while a monitoring device manager watches the bus, and counts the arrivals it never
// announced. An arrival counts as missed when no DeviceArrived came within the wait (1 s by
// default; a discovery pass takes milliseconds). Prints the count, the cycles and the time.
//
// Usage: bench_plug_cycles [cycles] [wait-ms] [simulator-program]
// (default 1000 cycles, 1000 ms). Without a program each receiver is plugged in by another
// thread of this process; with one (qx-receiver-sim) each is a process of its own, started for
// the cycle and ended with SIGTERM.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <boost/chrono.hpp>
#include <boost/thread/mutex.hpp>

#include "MessageWindows.h"
#include "VirtualBusReceiver.h"
#include "dmGantry/dmGantry.h"

namespace {

namespace mw = dmGantry::platform;

constexpr uint32_t kWakeUp = 0x8001;

mw::MessageResult HostProcedure(mw::WindowHandle window, uint32_t message, mw::MessageParam wParam,
                                mw::MessageParam lParam) {
    return mw::DefWindowProcedure(window, message, wParam, lParam);
}

// Counts arrivals and removals by serial number; wakes the loop for each.
class CountingObserver : public dmGantry::DeviceLifecycleObserver {
public:
    explicit CountingObserver(mw::WindowHandle wake) : wake_(wake) {}
    void DeviceArrived(boost::shared_ptr<dmGantry::Device>) override { Bump(arrived_); }
    void DeviceReady(boost::shared_ptr<dmGantry::Device>) override {}
    void DeviceFailed(boost::shared_ptr<dmGantry::Device>) override { Bump(gone_); }
    void DeviceRemoved(boost::shared_ptr<dmGantry::Device>) override { Bump(gone_); }
    int Arrived() {
        boost::unique_lock<boost::mutex> guard(lock_);
        return arrived_;
    }
    int Gone() {
        boost::unique_lock<boost::mutex> guard(lock_);
        return gone_;
    }

private:
    void Bump(int& counter) {
        {
            boost::unique_lock<boost::mutex> guard(lock_);
            ++counter;
        }
        mw::PostWindowMessage(wake_, kWakeUp, 0, 0);
    }
    mw::WindowHandle wake_;
    boost::mutex lock_;
    int arrived_ = 0;
    int gone_ = 0;
};

template <typename Done>
bool DispatchUntil(Done done, boost::chrono::milliseconds timeout) {
    const auto deadline = boost::chrono::steady_clock::now() + timeout;
    while (!done()) {
        const auto now = boost::chrono::steady_clock::now();
        if (now >= deadline) return false;
        mw::DispatchMessages(boost::chrono::duration_cast<boost::chrono::milliseconds>(deadline - now) +
                             boost::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int waitMs = argc > 2 ? std::atoi(argv[2]) : 1000;
    const char* program = argc > 3 ? argv[3] : nullptr;
    char pattern[] = "/tmp/qxplug-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string bus = pattern;
    ::setenv("QX_VIRTUAL_BUS", bus.c_str(), 1);

    mw::RegisterWindowClass(mw::WindowClass{"plugCyclesHost", &HostProcedure});
    const mw::WindowHandle host = mw::CreateWindowOfClass("plugCyclesHost", "", 0, mw::HWND_MESSAGE);
    CountingObserver observer(host);
    int missed = 0;
    int lingering = 0;
    const auto start = std::chrono::steady_clock::now();
    {
        boost::shared_ptr<dmGantry::DeviceManager> manager =
            dmGantry::DeviceManagerFactory::CreateDeviceManager(&observer);
        manager->StartMonitoring();
        sim::Config config;
        for (int cycle = 0; cycle < cycles; ++cycle) {
            const int arrivedBefore = observer.Arrived();
            const int goneBefore = observer.Gone();
            config.identity.serial = "P" + std::to_string(cycle);
            // Plugged in from another thread, as another program would, while this (the
            // manager's owner thread) is free to run the discovery pass the change triggers.
            std::unique_ptr<sim::VirtualBusReceiver> receiver;
            pid_t child = -1;
            std::thread plugger;
            const std::string name = "r" + std::to_string(cycle);
            if (program) {
                std::string busArg = bus, nameArg = name, serialArg = config.identity.serial;
                char* childArgs[] = {const_cast<char*>(program), const_cast<char*>("--bus"), &busArg[0],
                                     const_cast<char*>("--name"), &nameArg[0], const_cast<char*>("--serial"),
                                     &serialArg[0], nullptr};
                if (::posix_spawn(&child, program, nullptr, nullptr, childArgs, environ) != 0) {
                    std::perror("posix_spawn");
                    return 1;
                }
            } else {
                plugger = std::thread([&] { receiver.reset(new sim::VirtualBusReceiver(bus, name, config)); });
            }
            const bool arrived = DispatchUntil([&] { return observer.Arrived() > arrivedBefore; },
                                               boost::chrono::milliseconds(waitMs));
            if (plugger.joinable()) plugger.join();
            if (!arrived) ++missed;
            receiver.reset();
            if (child > 0) {
                ::kill(child, SIGTERM);
                int status = 0;
                ::waitpid(child, &status, 0);
            }
            // The removal pass (or the receiver's own failure) drops it before the next cycle.
            if (arrived && !DispatchUntil([&] { return observer.Gone() > goneBefore; },
                                          boost::chrono::milliseconds(5000)))
                ++lingering;
        }
        manager->RemoveObserver(&observer);
        manager->StopMonitoring();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    mw::DestroyWindow(host);
    ::rmdir(bus.c_str());
    std::printf("plug/unplug cycles: %d, arrivals announced: %d, missed arrivals: %d, removals not seen: %d, "
                "%.1f s\n",
                cycles, observer.Arrived(), missed, lingering, seconds);
    return 0;
}
