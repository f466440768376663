// How long destroying an idle receiver's transport takes, against the cheapest prompt teardown
// a worker thread can have: one blocked on a condition variable, interrupted and joined.
// Idle means the simulated receiver sends nothing, so the read thread sits in its 2000 ms wait.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "HidDevice.h"
#include "HidThread.h"
#include "VirtualBusReceiver.h"
#include "virtual_bus/VirtualBus.h"

namespace {

using Clock = std::chrono::steady_clock;

class IgnoreReads : public dmGantry::AsyncReadDelegate {
public:
    void ReadAsyncFailed(int32_t, const icu::UnicodeString&, int32_t) override {}
    void ReadAsyncCompleted(int32_t, const uint8_t*, int32_t) override {}
};

// A bus directory with one silent simulated receiver, for the whole run.
struct IdleBus {
    std::string directory;
    std::unique_ptr<sim::VirtualBusReceiver> receiver;
    std::unique_ptr<dmGantry::platform::HidPlatform> hid;

    IdleBus() {
        char name[] = "/tmp/qxbench-XXXXXX";
        directory = ::mkdtemp(name);
        sim::Config config;
        config.navigationInterval = boost::chrono::milliseconds(0);
        receiver.reset(new sim::VirtualBusReceiver(directory, "idle", config));
        hid = dmGantry::platform::CreateVirtualBusPlatform(directory);
    }
    ~IdleBus() {
        receiver.reset();
        ::rmdir(directory.c_str());
    }
};

IdleBus& Bus() {
    static IdleBus bus;
    return bus;
}

// Every iteration settles for 5 ms to time 50 microseconds, so letting the library pick the
// count from the measured time would run for minutes; a fixed count keeps a run to seconds.
const int kIterations = 200;

// Lets a freshly started worker reach its blocking wait before the clock starts.
void Settle() { boost::this_thread::sleep_for(boost::chrono::milliseconds(5)); }

void BM_BaselineBlockedWorkerTeardown(benchmark::State& state) {
    for (auto _ : state) {
        boost::mutex lock;
        boost::condition_variable never;
        boost::thread worker([&] {
            boost::unique_lock<boost::mutex> guard(lock);
            for (;;) never.wait(guard);
        });
        Settle();
        Clock::time_point start = Clock::now();
        worker.interrupt();
        worker.join();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_BaselineBlockedWorkerTeardown)->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_IdleHidThreadTeardown(benchmark::State& state) {
    IgnoreReads delegate;
    for (auto _ : state) {
        std::unique_ptr<dmGantry::platform::HidStream> stream = Bus().hid->OpenStream(Bus().receiver->SocketPath());
        if (!stream) {
            state.SkipWithError("The simulated receiver could not be opened.");
            break;
        }
        std::unique_ptr<dmGantry::HidThread> transport(
            new dmGantry::HidThread(std::move(stream), 65, 65, &delegate));
        Settle();
        Clock::time_point start = Clock::now();
        transport.reset();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_IdleHidThreadTeardown)->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The whole receiver: writer, transport and read dispatch queue, in teardown order.
void BM_IdleHidDeviceTeardown(benchmark::State& state) {
    for (auto _ : state) {
        std::unique_ptr<dmGantry::HidDevice> device(new dmGantry::HidDevice(*Bus().hid));
        device->Open(icu::UnicodeString::fromUTF8(Bus().receiver->SocketPath()));
        Settle();
        Clock::time_point start = Clock::now();
        device.reset();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_IdleHidDeviceTeardown)->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
