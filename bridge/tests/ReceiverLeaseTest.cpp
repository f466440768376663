// The receiver lease between a holder that only watches the receiver and a page that wants it:
// the watcher is asked to give way and the lease goes straight to the page that asked, never
// back to the watcher in between; a holder that drives the receiver is not asked.
#include <future>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "Session.h"

namespace qxbridge {
namespace {

const boost::chrono::milliseconds kWait(5000);

TEST(ReceiverLease, AWatcherGivesWayAndTheLeaseGoesStraightToThePageThatAsked) {
    ReceiverLease lease;
    ASSERT_TRUE(lease.Acquire(1, kWait, "http://127.0.0.1:48621"));
    std::promise<void> asked;
    std::future<void> askedFuture = asked.get_future();
    lease.WatchOnly(1, [&] { asked.set_value(); });
    boost::thread watcher([&] {
        askedFuture.wait();
        // Before letting go the watcher cannot start to drive: a page already waits.
        EXPECT_FALSE(lease.Drive(1));
        lease.Release(1);
        // Nor can it take the receiver back once it has let go.
        EXPECT_FALSE(lease.Acquire(1, boost::chrono::milliseconds(0)));
    });
    EXPECT_TRUE(lease.Acquire(2, kWait, "https://site.example"));
    watcher.join();
    EXPECT_TRUE(lease.HeldBy(2));
    EXPECT_EQ(lease.HolderPage(), "https://site.example");
    EXPECT_TRUE(lease.Snapshot().held);
    lease.Release(2);
    EXPECT_TRUE(lease.Acquire(1, boost::chrono::milliseconds(0)));
    EXPECT_EQ(lease.HolderPage(), "");
}

TEST(ReceiverLease, AHolderThatDrivesOrAWatcherThatDoesNotAnswerKeepsTheReceiver) {
    ReceiverLease lease;
    ASSERT_TRUE(lease.Acquire(1, kWait));
    int asked = 0;
    lease.WatchOnly(1, [&] { ++asked; });
    // Asked, but it never lets go: the page is refused once the wait is over, and the watcher
    // still holds it with no hand-over pending.
    EXPECT_FALSE(lease.Acquire(2, boost::chrono::milliseconds(50)));
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(lease.Drive(1));
    EXPECT_FALSE(lease.Acquire(2, boost::chrono::milliseconds(50)));
    EXPECT_EQ(asked, 1);
    lease.Release(1);
    EXPECT_FALSE(lease.HeldBy(2));
    EXPECT_FALSE(lease.Snapshot().held);
}

}  // namespace
}  // namespace qxbridge
