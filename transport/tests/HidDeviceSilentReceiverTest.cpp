#include <gtest/gtest.h>

#include <thread>

#include "EndToEndSupport.h"

namespace dmGantry {
namespace {

// Waits out ten real read time-outs (about 20 seconds) and one more.
TEST(HidDeviceSilentReceiverTest, SilentReceiverIsDeclaredFailedOnce) {
    sim::Config config;
    config.faults.stall = true;  // takes reports, sends nothing, not even Navigation
    testing_support::SimulatedChain chain(config);
    chain.OpenAndStart();
    ASSERT_TRUE(chain.sink.WaitForFailed(std::chrono::seconds(45)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));

    EXPECT_EQ(1, chain.sink.Failed());
    EXPECT_EQ(0, chain.sink.Ready());
}

}  // namespace
}  // namespace dmGantry
