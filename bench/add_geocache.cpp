// AddGeocache calls in a row against a simulated receiver on a virtual bus, through the linked
// device library, as a page would make them. The figure of merit is the steady state: the mean
// time of calls 2 to 50 after the receiver is attached, divided by 250 ms, the queued writer's
// resend pacing (counter "ratio_to_pacing_floor", per item). The first call after the attach
// ("first_call_ratio", same unit) and the attach itself ("attach_seconds") are reported on
// their own, so that neither flatters nor spoils the per-item ratio.
//   bench_add_geocache --benchmark_repetitions=3
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "../plugin_core/tests/SampleDescription.h"
#include "DeviceInterface.h"
#include "LinkedDeviceLibrary.h"
#include "VirtualBusReceiver.h"

namespace {

const int kCalls = 50;
const double kPacingSeconds = 0.250;

// The device library reads QX_VIRTUAL_BUS once per process, so every repetition uses the same
// bus directory; each plugs in a receiver of its own.
struct BusDirectory {
    BusDirectory() {
        char pattern[] = "/tmp/qxbench-bus-XXXXXX";
        if (mkdtemp(pattern)) {
            path = pattern;
            setenv("QX_VIRTUAL_BUS", pattern, 1);
        }
    }
    ~BusDirectory() {
        if (!path.empty()) rmdir(path.c_str());
    }
    std::string path;
};

const std::string& Bus() {
    static BusDirectory bus;
    return bus.path;
}

void BM_AddGeocache50(benchmark::State& state) {
    if (Bus().empty()) {
        state.SkipWithError("Could not create the bus directory.");
        return;
    }
    static int repetition = 0;
    ++repetition;
    qxplugin::UseLinkedDeviceLibrary();
    {
        sim::Config config;
        config.capacity = 100000;
        sim::VirtualBusReceiver receiver(Bus(), "bench" + std::to_string(repetition), config);
        qxplugin::DeviceInterface plugin;
        const auto attachStart = std::chrono::steady_clock::now();
        plugin.AttachDevice();
        const double attachSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - attachStart).count();
        if (plugin.GetDeviceModel().isEmpty()) {
            state.SkipWithError("The simulated receiver was not attached.");
        } else {
            // Short enough that the cleaned comment travels inline (at most 799 bytes).
            const icu::UnicodeString body = icu::UnicodeString::fromUTF8(
                qxplugin::fixtures::SampleGeocacheDescription(900));
            int failures = 0;
            double total = 0, first = 0;
            for (auto _ : state) {
                for (int i = 0; i < kCalls; ++i) {
                    const icu::UnicodeString label = icu::UnicodeString::fromUTF8("GC" + std::to_string(i));
                    const auto start = std::chrono::steady_clock::now();
                    if (!plugin.AddGeocache(label, label, 47.0 + i * 0.001, 8.0,
                                            icu::UnicodeString(u"Traditional Cache"),
                                            icu::UnicodeString(u"<b>Header</b>"), body,
                                            icu::UnicodeString(u"Footer"), 0))
                        ++failures;
                    const double seconds =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                    if (i == 0) first = seconds;
                    else total += seconds;
                }
            }
            if (failures) state.SkipWithError("Some transfers failed.");
            state.counters["ratio_to_pacing_floor"] = total / (kCalls - 1) / kPacingSeconds;
            state.counters["first_call_ratio"] = first / kPacingSeconds;
            state.counters["attach_seconds"] = attachSeconds;
        }
    }
}
// One attach and 50 calls per repetition; repeat with --benchmark_repetitions.
BENCHMARK(BM_AddGeocache50)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
