// 50 AddGeocache calls in a row against a simulated receiver on a virtual bus, through the
// linked device library, as a page would make them. The figure of merit is the time for the
// 50 calls divided by 50 x 250 ms, the queued writer's resend pacing (counter
// "ratio_to_pacing_floor").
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

void BM_AddGeocache50(benchmark::State& state) {
    char pattern[] = "/tmp/qxbench-bus-XXXXXX";
    if (!mkdtemp(pattern)) {
        state.SkipWithError("Could not create the bus directory.");
        return;
    }
    setenv("QX_VIRTUAL_BUS", pattern, 1);
    qxplugin::UseLinkedDeviceLibrary();
    {
        sim::Config config;
        config.capacity = 100000;
        sim::VirtualBusReceiver receiver(pattern, "bench", config);
        qxplugin::DeviceInterface plugin;
        plugin.AttachDevice();
        if (plugin.GetDeviceModel().isEmpty()) {
            state.SkipWithError("The simulated receiver was not attached.");
        } else {
            // Short enough that the cleaned comment travels inline (at most 799 bytes).
            const icu::UnicodeString body = icu::UnicodeString::fromUTF8(
                qxplugin::fixtures::SampleGeocacheDescription(900));
            int failures = 0;
            int round = 0;
            const auto start = std::chrono::steady_clock::now();
            for (auto _ : state) {
                for (int i = 0; i < kCalls; ++i) {
                    const icu::UnicodeString label =
                        icu::UnicodeString::fromUTF8("GC" + std::to_string(round * kCalls + i));
                    if (!plugin.AddGeocache(label, label, 47.0 + i * 0.001, 8.0,
                                            icu::UnicodeString(u"Traditional Cache"),
                                            icu::UnicodeString(u"<b>Header</b>"), body,
                                            icu::UnicodeString(u"Footer"), 0))
                        ++failures;
                }
                ++round;
            }
            if (failures) state.SkipWithError("Some transfers failed.");
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            state.counters["ratio_to_pacing_floor"] =
                seconds / (kCalls * kPacingSeconds * state.iterations());
        }
    }
    rmdir(pattern);
}
BENCHMARK(BM_AddGeocache50)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
