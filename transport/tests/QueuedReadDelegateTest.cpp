/*
 * Checks that a QueuedReadDelegate hands read events to its target from a worker, in order and
 * with copied data, and what it drops on destruction. A parser that blocks inside its first
 * delivery keeps the worker busy, so later events are known to be queued when the test changes
 * their sources or destroys the queue. Each test waits until the parser is holding, arranges the
 * queue, releases the parser and then compares the recorded calls.
 */
#include "QueuedReadDelegate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Recorders.h"
#include "dmGantry/ContractErrors.h"

namespace dmGantry {
namespace {

using testing_support::ReadCall;
using testing_support::RecordingDelegate;

// A parser stand-in that holds its first delivery until Release, then records like the rest.
class SlowParser : public RecordingDelegate {
public:
    // Holds before recording, so the arguments are read only after Release. Whatever they point to
    // must stay unchanged until then.
    void ReadAsyncFailed(int32_t id, const icu::UnicodeString& message, int32_t code) override {
        HoldFirst();
        RecordingDelegate::ReadAsyncFailed(id, message, code);
    }
    void ReadAsyncCompleted(int32_t id, const uint8_t* data, int32_t length) override {
        HoldFirst();
        RecordingDelegate::ReadAsyncCompleted(id, data, length);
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

private:
    // Only the first delivery, completed or failed, stops here. Waiting gives up the lock so that
    // Release can take it, and returning drops it before the call is recorded.
    void HoldFirst() {
        std::unique_lock<std::mutex> guard(lock_);
        if (held_) return;
        // Set before the wait and never reset, so later deliveries pass straight through. holding_
        // also stays true, which lets WaitUntilHolding succeed however late it is called.
        held_ = true;
        holding_ = true;
        changed_.notify_all();
        changed_.wait(guard, [&] { return released_; });
    }
    std::mutex lock_;
    std::condition_variable changed_;
    bool held_ = false;
    bool holding_ = false;
    bool released_ = false;
};

TEST(QueuedReadDelegateTest, NullDelegateIsRefusedWithASentence) {
    try {
        QueuedReadDelegate queue(nullptr);
        ADD_FAILURE() << "construction succeeded";
    } catch (const dbc::precondition_error& error) {
        std::string message = error.what();
        // Looks only for the component's name and a closing full stop, leaving the rest of the
        // wording free.
        EXPECT_NE(std::string::npos, message.find("read dispatch queue"));
        EXPECT_EQ('.', message.back());
    }
}

TEST(QueuedReadDelegateTest, EventsArriveInOrderWithTheirOwnCopies) {
    SlowParser parser;
    // Declared after the parser so that it is destroyed first and its worker never calls a parser
    // that is gone.
    QueuedReadDelegate queue(&parser);
    uint8_t transportBuffer[4] = {1, 2, 3, 4};
    icu::UnicodeString message("HID read operation timeout expired.");
    queue.ReadAsyncCompleted(-1, transportBuffer, 4);
    ASSERT_TRUE(parser.WaitUntilHolding());
    // Everything below is queued behind the held delivery, then its sources change.
    queue.ReadAsyncFailed(-1, message, 0);
    queue.ReadAsyncCompleted(-1, transportBuffer, 4);
    for (int i = 0; i < 50; ++i) {
        // The same buffer is overwritten for every event, so a queue that kept the pointer would
        // deliver the final contents repeatedly instead of 100 to 149.
        transportBuffer[0] = static_cast<uint8_t>(100 + i);
        queue.ReadAsyncCompleted(-1, transportBuffer, 1);
    }
    transportBuffer[0] = transportBuffer[1] = 0xEE;
    message = "changed";
    parser.Release();
    // One held delivery, one failure, one four-byte report and fifty single bytes make 53.
    ASSERT_TRUE(parser.WaitFor(53));

    std::vector<ReadCall> calls = parser.Calls();
    ASSERT_EQ(53u, calls.size());
    // The held delivery is recorded after the buffer was changed, so even an event the worker
    // takes at once must have been copied.
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4}), calls[0].data);
    EXPECT_TRUE(calls[1].failed);
    EXPECT_EQ("HID read operation timeout expired.", calls[1].message);
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4}), calls[2].data);
    for (int i = 0; i < 50; ++i) EXPECT_EQ((std::vector<uint8_t>{static_cast<uint8_t>(100 + i)}), calls[3 + i].data);
}

TEST(QueuedReadDelegateTest, DestructionFinishesTheDeliveryInProgressAndDiscardsTheRest) {
    SlowParser parser;
    std::unique_ptr<QueuedReadDelegate> queue(new QueuedReadDelegate(&parser));
    uint8_t byte = 7;
    queue->ReadAsyncCompleted(-1, &byte, 1);
    ASSERT_TRUE(parser.WaitUntilHolding());
    queue->ReadAsyncCompleted(-1, &byte, 1);
    queue->ReadAsyncFailed(-1, icu::UnicodeString("HID read operation failed."), 19);
    // Destruction has to wait for the held delivery, which only this thread can release, so it
    // runs on a thread of its own.
    std::thread destroyer([&] { queue.reset(); });
    // Gives the destroyer time to interrupt the worker before its delivery ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    parser.Release();
    destroyer.join();

    // Three events were queued; only the one already being delivered is recorded.
    EXPECT_EQ(1u, parser.Calls().size());
}

}  // namespace
}  // namespace dmGantry
