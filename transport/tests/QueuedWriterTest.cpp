/*
 * Checks how a QueuedWriter orders, repeats, paces, cancels and discards requests that it passes
 * to an inner writer from its worker. Most tests first enqueue a request the inner writer holds,
 * wait until the worker is stuck in it, fill the queue behind it and then release it, which makes
 * the later order predictable. What was sent is read from the inner writer's record, and what
 * callers were told from a recording observer. Tests that expect no further write sit out one more
 * pacing cycle before checking.
 */
#include "QueuedWriter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Recorders.h"
#include "dmGantry/ContractErrors.h"

namespace dmGantry {
namespace {

using testing_support::MakeRequest;
using testing_support::RecordingObserver;

// The parts of a request the tests compare. The tag tells apart entries with equal ids, and
// attempts tells the repeated sends of one request from each other.
struct Written {
    int32_t messageId;
    uint16_t subId;
    int32_t tag;
    int32_t attempts;
    bool operator==(const Written& other) const {
        return messageId == other.messageId && subId == other.subId && tag == other.tag &&
               attempts == other.attempts;
    }
};

// Lets a failed comparison print readable fields instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Written& w) {
    return out << "{id " << w.messageId << ", sub " << w.subId << ", tag " << w.tag << ", attempt "
               << w.attempts << "}";
}

// Records every write; a write of the held message id waits until Release, so a test can keep
// the queue's worker busy while it arranges the queue.
class HoldingWriter : public AsyncWriter {
public:
    // The default matches no message id used in these tests, so nothing is held.
    explicit HoldingWriter(int32_t heldId = -1) : heldId_(heldId) {}

    void Write(const WriteRequest& request) override { Write(request, nullptr); }
    void Write(const WriteRequest& request, AsyncWriteObserver* observer) override {
        {
            std::unique_lock<std::mutex> guard(lock_);
            if (request.messageId == heldId_) {
                holding_ = true;
                changed_.notify_all();
                changed_.wait(guard, [&] { return released_; });
            }
            // Recorded after the hold, so a held write counts for WaitForWrites only once it is
            // released, and its time is that of the release. Both lists grow together, so an index
            // means the same write in each.
            written_.push_back(Written{request.messageId, request.subId, request.tag, request.attempts});
            writeTimes_.push_back(std::chrono::steady_clock::now());
            changed_.notify_all();
            // Thrown after recording and before the observer is called, so a failure the observer
            // sees can only come from the queue. Unwinding releases the lock.
            if (throwText_) throw std::runtime_error(throwText_);
        }
        // Called outside the lock, so an observer may use this writer. A test woken by
        // WaitForWrites can therefore run before the last outcome has been recorded.
        if (observer) observer->WriteAsyncCompleted(request);
    }

    bool WaitUntilHolding() {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return holding_; });
    }
    void Release() {
        std::lock_guard<std::mutex> guard(lock_);
        released_ = true;
        changed_.notify_all();
    }
    bool WaitForWrites(size_t count) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return written_.size() >= count; });
    }
    std::vector<Written> Writes() {
        std::lock_guard<std::mutex> guard(lock_);
        return written_;
    }
    std::vector<std::chrono::steady_clock::time_point> WriteTimes() {
        std::lock_guard<std::mutex> guard(lock_);
        return writeTimes_;
    }
    void ThrowAfterWriting(const char* text) {
        std::lock_guard<std::mutex> guard(lock_);
        throwText_ = text;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int32_t heldId_;
    bool holding_ = false;
    bool released_ = false;
    // Keeps the pointer and not the text, so callers must pass something that outlives the writer,
    // such as a literal. Once set, every write throws.
    const char* throwText_ = nullptr;
    std::vector<Written> written_;
    std::vector<std::chrono::steady_clock::time_point> writeTimes_;
};

// Lets one more pacing cycle pass, so a write that should not happen would have happened.
void SitOutOneCycle() {
    // The 150 ms on top of the pacing interval allow for a worker that is scheduled late.
    std::this_thread::sleep_for(std::chrono::milliseconds(QueuedWriter::kPacingMilliseconds + 150));
}

constexpr int32_t kHeld = 99;

TEST(QueuedWriterTest, NullWriterIsRefused) {
    try {
        QueuedWriter writer(nullptr);
        ADD_FAILURE() << "construction succeeded";
    } catch (const dbc::precondition_error& error) {
        EXPECT_STREQ("QueuedWriter construction failed because the AsyncWriter was NULL.", error.what());
    }
}

TEST(QueuedWriterTest, LaterSendOnceRequestGoesFirst) {
    HoldingWriter inner(kHeld);
    QueuedWriter writer(&inner);
    writer.Enqueue(MakeRequest(kHeld, 0, 0), nullptr);
    // Without this wait the worker might not yet have taken the held request, and those enqueued
    // next could be sent ahead of it.
    ASSERT_TRUE(inner.WaitUntilHolding());
    writer.Enqueue(MakeRequest(3, 0, 12), nullptr);  // limited: waits at the back
    writer.Enqueue(MakeRequest(1, 0, 0), nullptr);   // A
    writer.Enqueue(MakeRequest(2, 0, 0), nullptr);   // B
    inner.Release();
    ASSERT_TRUE(inner.WaitForWrites(4));
    // The request has a limit of 12 and has been sent once by now; cancelling it takes the
    // remaining repeats out of the queue.
    writer.Cancel(3, 0);

    std::vector<Written> writes = inner.Writes();
    // Index 0 is the held write. Send-once requests, those with limit 0, go to the front: 1 passes
    // 3, then 2 passes both, giving 2, 1, 3.
    EXPECT_EQ(2, writes[1].messageId);
    EXPECT_EQ(1, writes[2].messageId);
    EXPECT_EQ(3, writes[3].messageId);
}

TEST(QueuedWriterTest, LimitedRequestIsWrittenExactlyItsLimitThenDroppedSilently) {
    HoldingWriter inner(kHeld);
    RecordingObserver observer;
    QueuedWriter writer(&inner);
    writer.Enqueue(MakeRequest(kHeld, 0, 0), nullptr);
    ASSERT_TRUE(inner.WaitUntilHolding());
    writer.Enqueue(MakeRequest(5, 0x1234, 3), &observer);
    // A limit of 1 also means a single send, but unlike limit 0 it queues at the back and waits
    // until all three sends of request 5 are over.
    writer.Enqueue(MakeRequest(6, 0, 1), &observer);  // held back until the first is done
    inner.Release();
    ASSERT_TRUE(inner.WaitForWrites(5));
    // Gives a wrong fourth send of request 5 time to appear, and lets the observer hear of the
    // fifth write, which is recorded before the observer is called.
    SitOutOneCycle();

    std::vector<Written> writes = inner.Writes();
    std::vector<Written> expected = {{kHeld, 0, 0, 1}, {5, 0x1234, 0, 1}, {5, 0x1234, 0, 2},
                                     {5, 0x1234, 0, 3}, {6, 0, 0, 1}};
    EXPECT_EQ(expected, writes);
    std::vector<testing_support::WriteOutcome> outcomes = observer.Outcomes();
    // Three sends of request 5 and one of request 6; the held request had no observer.
    ASSERT_EQ(4u, outcomes.size());  // one per send; the drop itself tells nobody
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(outcomes[i].failed);
        EXPECT_EQ(5, outcomes[i].messageId);
        EXPECT_EQ(static_cast<int32_t>(i + 1), outcomes[i].attempts);
    }
}

TEST(QueuedWriterTest, ConsecutiveWritesAreAtLeastAQuarterSecondApart) {
    HoldingWriter inner;
    QueuedWriter writer(&inner);
    // Three sends here plus one for each request below make the five writes awaited. The gaps
    // therefore cover repeats of one request as well as changes from one to another.
    writer.Enqueue(MakeRequest(1, 0, 3), nullptr);  // resent: three writes of one request
    writer.Enqueue(MakeRequest(2, 0, 0), nullptr);
    writer.Enqueue(MakeRequest(3, 0, 0), nullptr);
    ASSERT_TRUE(inner.WaitForWrites(5));
    std::vector<std::chrono::steady_clock::time_point> times = inner.WriteTimes();
    for (size_t i = 1; i < times.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]).count(), 250);
    }
}

TEST(QueuedWriterTest, CancelRemovesOnlyTheFirstMatchingEntry) {
    // Queued behind the held request, by tag: 1 = (1, 10), 2 = (1, 20), 3 = (2, 30), 4 = (1, 20).
    struct Case {
        const char* name;
        std::vector<std::pair<int32_t, uint16_t> > cancels;
        std::vector<int32_t> expectedTags;  // written after the held request, in order
    } cases[] = {
        {"sub id 0 matches any sub id", {{1, 0}}, {2, 3, 4}},
        {"both ids: the second matching entry stays", {{1, 20}}, {1, 3, 4}},
        {"nothing matches", {{7, 0}, {2, 10}}, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HoldingWriter inner(kHeld);
        QueuedWriter writer(&inner);
        writer.Enqueue(MakeRequest(kHeld, 0, 0), nullptr);
        ASSERT_TRUE(inner.WaitUntilHolding());
        // The limit of 1 keeps these in the order they are enqueued; with limit 0 each would go to
        // the front and the expected tags would be reversed.
        writer.Enqueue(MakeRequest(1, 10, 1, 1, 4, 1), nullptr);
        writer.Enqueue(MakeRequest(1, 20, 1, 1, 4, 2), nullptr);
        writer.Enqueue(MakeRequest(2, 30, 1, 1, 4, 3), nullptr);
        writer.Enqueue(MakeRequest(1, 20, 1, 1, 4, 4), nullptr);
        // Cancelled while the worker is still held, so all four entries are in the queue when the
        // search runs.
        for (const auto& cancel : c.cancels) writer.Cancel(cancel.first, cancel.second);
        inner.Release();
        ASSERT_TRUE(inner.WaitForWrites(1 + c.expectedTags.size()));
        // The wait above ends at the expected count, so an entry that should have been cancelled
        // would only show up in the following cycle.
        SitOutOneCycle();
        std::vector<int32_t> tags;
        for (const Written& w : inner.Writes())
            if (w.messageId != kHeld) tags.push_back(w.tag);
        EXPECT_EQ(c.expectedTags, tags);
    }
}

TEST(QueuedWriterTest, WriteExceptionsBecomeFailuresForTheObserver) {
    HoldingWriter inner;
    inner.ThrowAfterWriting("the device went away");
    RecordingObserver observer;
    QueuedWriter writer(&inner);
    writer.Enqueue(MakeRequest(4, 0, 0), &observer);
    // Waits on the observer and not on the writer, because the write is recorded before the
    // exception has become a failure.
    ASSERT_TRUE(observer.WaitFor(1));
    std::vector<testing_support::WriteOutcome> outcomes = observer.Outcomes();
    EXPECT_TRUE(outcomes[0].failed);
    // The exception's own text follows a fixed prefix, and the code is 0 because the exception
    // carries no device code.
    EXPECT_EQ("An exception occurred while attempting to write to a device: the device went away",
              outcomes[0].message);
    EXPECT_EQ(0, outcomes[0].code);
}

TEST(QueuedWriterTest, DestructionDiscardsQueuedEntriesWithoutTellingAnyone) {
    HoldingWriter inner(kHeld);
    RecordingObserver observer;
    std::unique_ptr<QueuedWriter> writer(new QueuedWriter(&inner));
    writer->Enqueue(MakeRequest(kHeld, 0, 0), &observer);
    ASSERT_TRUE(inner.WaitUntilHolding());
    writer->Enqueue(MakeRequest(1, 0, 0), &observer);
    writer->Enqueue(MakeRequest(2, 0, 3), &observer);
    // The destructor waits for the held send, so it needs its own thread while this one goes on to
    // release the writer.
    std::thread destroyer([&] { writer.reset(); });
    // Whether the interruption lands before or during the pacing pause, nothing else is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    inner.Release();
    destroyer.join();

    std::vector<Written> writes = inner.Writes();
    ASSERT_EQ(1u, writes.size());  // the send in progress is finished
    EXPECT_EQ(kHeld, writes[0].messageId);
    std::vector<testing_support::WriteOutcome> outcomes = observer.Outcomes();
    // Only the finished send is reported. Requests 1 and 2 had the same observer, so any notice of
    // their removal would appear here.
    ASSERT_EQ(1u, outcomes.size());
    EXPECT_EQ(kHeld, outcomes[0].messageId);
}

}  // namespace
}  // namespace dmGantry
