/*
 * Exercises a HidThread against a scripted stream instead of a device. A test fills a shared
 * script, starts the transport, and then checks what reached a recording delegate (reads), a
 * recording observer (writes) or the script itself (reports, time-outs and read start times).
 * Reading begins with construction and runs on the transport's own thread, while the write tests
 * examine their results as soon as Write returns. The script is shared state guarded by its own
 * mutex, and it is filled before the transport starts.
 */
#include "HidThread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "Recorders.h"
#include "dmGantry/ContractErrors.h"

namespace dmGantry {
namespace {

using platform::HidStream;
using platform::IoResult;
using testing_support::MakeRequest;
using testing_support::RecordingDelegate;
using testing_support::RecordingObserver;

// The defaults suit outcomes that carry neither an error nor bytes: Result(IoResult::TimedOut) has
// code 0 and transferred 0. A completed transfer must name its count explicitly, as in
// Result(IoResult::Completed, 0, 9).
IoResult Result(IoResult::Outcome outcome, int32_t code = 0, size_t transferred = 0) {
    IoResult result;
    result.outcome = outcome;
    result.code = code;
    result.transferred = transferred;
    return result;
}

// What a scripted stream does and what was done to it; outlives the stream.
struct StreamScript {
    // The result is returned as it stands and is not derived from the bytes, so a step can claim a
    // count that differs from what it copies.
    struct ReadStep {
        IoResult result;
        std::vector<uint8_t> bytes;
    };
    // Guards the fields below once a transport is running. Tests fill the script without it, which
    // holds only because they do so before Start.
    std::mutex lock;
    std::condition_variable changed;
    std::deque<ReadStep> reads;          // consumed in order; when empty a read blocks
    bool gone = false;                   // when nothing is scripted, fail at once as unplugged
    std::vector<IoResult> writeResults;  // by write index; past the end: the whole report
    std::vector<std::vector<uint8_t> > writes;
    // The time-out every call was given, and when each read started.
    std::vector<int> readTimeouts, writeTimeouts;
    std::vector<std::chrono::steady_clock::time_point> readStarts;
    // Counted on entry to a read, before it blocks, so a test can tell that a read is under way
    // without waiting for it to finish.
    int readsStarted = 0;
    bool woken = false;

    // Returns false after ten seconds instead of hanging the test. The comparison is "at least"
    // because the reader may already have moved past the count asked for.
    bool WaitForReadsStarted(int count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10), [&] { return readsStarted >= count; });
    }
};

// A stream that plays its script. With nothing scripted a read blocks until WakeReader,
// whatever its time-out says, so only a wake can end it promptly.
class ScriptedStream : public HidStream {
public:
    // Shares the script with the test, because the transport takes over the stream and destroys it
    // while the test still has to inspect what was recorded.
    explicit ScriptedStream(std::shared_ptr<StreamScript> script) : script_(std::move(script)) {}

    IoResult Read(uint8_t* buffer, size_t capacity, int timeoutMs) override {
        std::unique_lock<std::mutex> guard(script_->lock);
        // Everything about the call is recorded before the wait, so a read that blocks is already
        // visible to WaitForReadsStarted.
        ++script_->readsStarted;
        script_->readTimeouts.push_back(timeoutMs);
        script_->readStarts.push_back(std::chrono::steady_clock::now());
        script_->changed.notify_all();
        // The wait gives up the mutex while it blocks, which lets Write and WakeReader run during
        // a pending read. The 30 s cap only ends a test whose wake never comes.
        bool ready = script_->changed.wait_for(guard, std::chrono::seconds(30), [&] {
            return script_->woken || !script_->reads.empty() || script_->gone;
        });
        if (!ready) return Result(IoResult::TimedOut);
        // A wake outranks scripted reads that are still queued, and the flag is never cleared, so
        // every later read also returns Woken.
        if (script_->woken) return Result(IoResult::Woken);
        // Neither timed out nor woken, so an empty script here can only mean that gone is set.
        if (script_->reads.empty()) return Result(IoResult::CallFailed, ENODEV);
        StreamScript::ReadStep step = script_->reads.front();
        script_->reads.pop_front();
        // Copies no more than the caller's buffer holds: with a capacity of 9, a ten-byte step
        // copies nine bytes, yet its result may still say ten were transferred.
        if (!step.bytes.empty()) std::memcpy(buffer, step.bytes.data(), std::min(capacity, step.bytes.size()));
        return step.result;
    }

    IoResult Write(const uint8_t* report, size_t length, int timeoutMs) override {
        std::lock_guard<std::mutex> guard(script_->lock);
        script_->writeTimeouts.push_back(timeoutMs);
        // Taken before the report is appended, so the first write picks writeResults[0]. The
        // report is recorded even when its scripted result is a failure, which lets tests count
        // attempts and not just successes.
        size_t index = script_->writes.size();
        script_->writes.emplace_back(report, report + length);
        if (index < script_->writeResults.size()) return script_->writeResults[index];
        return Result(IoResult::Completed, 0, length);
    }

    // Sets the flag under the mutex before notifying, so a read that is just about to block sees
    // it and cannot miss the wake.
    void WakeReader() override {
        std::lock_guard<std::mutex> guard(script_->lock);
        script_->woken = true;
        script_->changed.notify_all();
    }

private:
    std::shared_ptr<StreamScript> script_;
};

// One report ID byte followed by eight bytes of data; the tests rely on this split for both
// directions.
constexpr uint32_t kReadLength = 9;
constexpr uint32_t kWriteLength = 9;

// Members are destroyed in reverse order, so the thread goes first, while the delegate it calls
// and the script its stream uses still exist. Keep the thread declared last.
struct Transport {
    std::shared_ptr<StreamScript> script = std::make_shared<StreamScript>();
    RecordingDelegate delegate;
    std::unique_ptr<HidThread> thread;

    // Call this after the script is filled, since the new thread may issue its first read before
    // Start returns.
    void Start(uint32_t readLength = kReadLength, uint32_t writeLength = kWriteLength) {
        std::unique_ptr<HidStream> stream(new ScriptedStream(script));
        thread.reset(new HidThread(std::move(stream), readLength, writeLength, &delegate));
    }
};

// Each row passes the checks before the one it targets and still breaks the later ones, so the
// message shows which check ran first. The first row breaks all four and must complain about the
// handle; the last has a read size of 65 and fails only on the write size.
TEST(HidThreadTest, ConstructionChecksRunInOrder) {
    RecordingDelegate delegate;
    struct Case {
        bool withStream;
        bool withDelegate;
        uint32_t readLength;
        uint32_t writeLength;
        const char* message;
    } cases[] = {
        {false, false, 0, 0, "An invalid HID handle was passed to a HID thread."},
        {true, false, 0, 0, "An invalid delegate was passed to a HID thread."},
        {true, true, 0, 0, "The read packet size must be greater than zero."},
        {true, true, 65, 0, "The write packet size must be greater than zero."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::unique_ptr<HidStream> stream;
        if (c.withStream) stream.reset(new ScriptedStream(std::make_shared<StreamScript>()));
        try {
            // The check after the catch needs the constructor to take the stream by rvalue
            // reference and move from it only once every check has passed. A by-value parameter
            // would empty the caller's pointer even when construction throws.
            HidThread thread(std::move(stream), c.readLength, c.writeLength,
                             c.withDelegate ? &delegate : nullptr);
            ADD_FAILURE() << "construction succeeded";
        } catch (const dbc::precondition_error& error) {
            EXPECT_STREQ(c.message, error.what());
        }
        // A refused stream stays with the caller.
        EXPECT_EQ(c.withStream, stream != nullptr);
    }
}

TEST(HidThreadTest, WholeReportIsDeliveredWithoutItsReportIdByte) {
    Transport transport;
    transport.script->reads.push_back({Result(IoResult::Completed, 0, kReadLength),
                                       {0, 1, 2, 3, 4, 5, 6, 7, 8}});
    transport.Start();
    // Waits for the delivery before stopping the thread, because a wake outranks a scripted read
    // that has not been taken yet.
    ASSERT_TRUE(transport.delegate.WaitFor(1));
    transport.thread.reset();

    std::vector<testing_support::ReadCall> calls = transport.delegate.Calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_FALSE(calls[0].failed);
    EXPECT_EQ(-1, calls[0].id);
    // Nine bytes were read and the leading 0 is the report ID, so the delegate gets the eight
    // bytes that follow it.
    EXPECT_THAT(calls[0].data, ::testing::ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
}

// All failures are played through one transport, so the test also shows that a failed read does
// not end the reading loop: the sixth case is reached only if the five before it were survived.
TEST(HidThreadTest, EveryReadFailureReachesTheDelegateWithItsMessageAndCode) {
    struct Case {
        IoResult result;
        const char* message;
        int32_t code;
    } cases[] = {
        {Result(IoResult::TimedOut), "HID read operation timeout expired.", 0},
        {Result(IoResult::CallFailed, ENODEV), "HID read operation failed.", ENODEV},
        {Result(IoResult::WaitFailed, EBADF), "HID read operation wait failed.", EBADF},
        {Result(IoResult::ResultFailed, EIO), "HID read result failed.", EIO},
        {Result(IoResult::Completed, 0, kReadLength - 1), "HID read failed to read an entire packet.", 0},
        {Result(IoResult::Completed, 0, kReadLength + 1), "HID read failed to read an entire packet.", 0},
    };
    Transport transport;
    // Each step supplies ten bytes of 0x55, even where the read fails, so there is data that could
    // wrongly be delivered. Ten is also what the overlong case needs, while the short case claims
    // eight of the expected nine.
    for (const Case& c : cases)
        transport.script->reads.push_back({c.result, std::vector<uint8_t>(kReadLength + 1, 0x55)});
    transport.Start();
    ASSERT_TRUE(transport.delegate.WaitFor(std::size(cases)));
    transport.thread.reset();

    std::vector<testing_support::ReadCall> calls = transport.delegate.Calls();
    ASSERT_EQ(std::size(cases), calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(cases[i].message);
        EXPECT_TRUE(calls[i].failed);  // a short or long report delivers none of its bytes
        EXPECT_EQ(-1, calls[i].id);
        EXPECT_EQ(cases[i].message, calls[i].message);
        EXPECT_EQ(cases[i].code, calls[i].code);
    }
}

TEST(HidThreadTest, ThreePacketsAreWrittenAsWholeReportsStartingWithReportIdZero) {
    Transport transport;
    transport.Start();
    RecordingObserver observer;
    // The arguments used here are message id, sub id, send limit, packet count and packet length.
    // Packets are one byte shorter than a report to leave room for the report ID.
    transport.thread->Write(MakeRequest(7, 0, 0, 3, kWriteLength - 1), &observer);

    // Copied without the script's lock, which relies on Write having finished with all packets by
    // the time it returns.
    std::vector<std::vector<uint8_t> > writes = transport.script->writes;
    ASSERT_EQ(3u, writes.size());
    for (size_t i = 0; i < writes.size(); ++i) {
        // Packet i is filled with 0x10 + i, so the second report must be 0 followed by eight bytes
        // of 0x11. Distinct fills expose packets that are swapped or repeated.
        std::vector<uint8_t> expected(kWriteLength, static_cast<uint8_t>(0x10 + i));
        expected[0] = 0;
        EXPECT_EQ(expected, writes[i]);
    }
    std::vector<testing_support::WriteOutcome> outcomes = observer.Outcomes();
    ASSERT_EQ(1u, outcomes.size());
    EXPECT_FALSE(outcomes[0].failed);
    EXPECT_EQ(7, outcomes[0].messageId);
}

TEST(HidThreadTest, SecondPacketTimingOutEndsTheRequestWithOneFailure) {
    Transport transport;
    // Results are matched by write index: packet one succeeds and packet two times out. A third
    // write would succeed by default, so only the count of two shows that it was skipped.
    transport.script->writeResults = {Result(IoResult::Completed, 0, kWriteLength),
                                      Result(IoResult::TimedOut)};
    transport.Start();
    RecordingObserver observer;
    transport.thread->Write(MakeRequest(7, 0, 0, 3, kWriteLength - 1), &observer);

    EXPECT_EQ(2u, transport.script->writes.size());  // the third packet is never tried
    std::vector<testing_support::WriteOutcome> outcomes = observer.Outcomes();
    // One outcome for the whole request: the packet that did go out is not reported separately.
    ASSERT_EQ(1u, outcomes.size());
    EXPECT_TRUE(outcomes[0].failed);
    EXPECT_EQ("HID write operation timeout expired.", outcomes[0].message);
    EXPECT_EQ(0, outcomes[0].code);
}

TEST(HidThreadTest, EveryWriteFailureCarriesItsMessageAndCode) {
    struct Case {
        IoResult result;
        const char* message;
        int32_t code;
    } cases[] = {
        {Result(IoResult::CallFailed, EPIPE), "A HID thread write operation failed.", EPIPE},
        {Result(IoResult::WaitFailed, EBADF), "HID write operation wait failed.", EBADF},
        {Result(IoResult::ResultFailed, EIO), "A HID thread write operation failed to complete.", EIO},
        {Result(IoResult::Completed, 0, kWriteLength - 1),
         "A HID write operation failed to write all of the data.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh transport for each case restarts the write index at 0, so the single scripted
        // result applies to the first packet.
        Transport transport;
        transport.script->writeResults = {c.result};
        transport.Start();
        RecordingObserver observer;
        transport.thread->Write(MakeRequest(7, 0, 0, 2, kWriteLength - 1), &observer);
        // The request has two packets, so a single recorded write shows that the first failure
        // stopped it.
        EXPECT_EQ(1u, transport.script->writes.size());
        std::vector<testing_support::WriteOutcome> outcomes = observer.Outcomes();
        ASSERT_EQ(1u, outcomes.size());
        EXPECT_TRUE(outcomes[0].failed);
        EXPECT_EQ(c.message, outcomes[0].message);
        EXPECT_EQ(c.code, outcomes[0].code);
    }
}

TEST(HidThreadTest, WritingWithoutObserverStillWritesEveryPacket) {
    Transport transport;
    // Indexes 0 and 1 serve the first request, 2 and 3 the second. The final time-out drives the
    // failure path with a null observer, which must be as harmless as the success path.
    transport.script->writeResults = {Result(IoResult::Completed, 0, kWriteLength),
                                      Result(IoResult::Completed, 0, kWriteLength),
                                      Result(IoResult::Completed, 0, kWriteLength),
                                      Result(IoResult::TimedOut)};
    transport.Start();
    transport.thread->Write(MakeRequest(7, 0, 0, 2, kWriteLength - 1));
    transport.thread->Write(MakeRequest(8, 0, 0, 2, kWriteLength - 1), nullptr);
    EXPECT_EQ(4u, transport.script->writes.size());
}

TEST(HidThreadTest, RequestsThatWriteNothing) {
    Transport transport;
    transport.Start();
    RecordingObserver observer;
    // Packets longer than a report can carry are refused whole, not cut.
    transport.thread->Write(MakeRequest(7, 0, 0, 2, kWriteLength), &observer);
    // A request without packets is complete at once.
    transport.thread->Write(MakeRequest(8, 0, 0, 0, kWriteLength - 1), &observer);

    EXPECT_TRUE(transport.script->writes.empty());
    std::vector<testing_support::WriteOutcome> outcomes = observer.Outcomes();
    ASSERT_EQ(2u, outcomes.size());
    // The wording of this refusal is left open; the test asks only for code 0 and a non-empty
    // message ending in a full stop.
    EXPECT_TRUE(outcomes[0].failed);
    EXPECT_EQ(0, outcomes[0].code);
    EXPECT_FALSE(outcomes[0].message.empty());
    EXPECT_EQ('.', outcomes[0].message.back());
    EXPECT_FALSE(outcomes[1].failed);
    EXPECT_EQ(8, outcomes[1].messageId);
}

TEST(HidThreadTest, ReadsWaitTwoSecondsAndWritesHalfASecond) {
    Transport transport;
    // A failed read and then a successful one, so the time-out is checked after both kinds of
    // result. The third read finds the script empty and blocks.
    transport.script->reads.push_back({Result(IoResult::TimedOut), {}});
    transport.script->reads.push_back({Result(IoResult::Completed, 0, kReadLength),
                                       std::vector<uint8_t>(kReadLength, 1)});
    transport.Start();
    ASSERT_TRUE(transport.delegate.WaitFor(2));
    transport.thread->Write(MakeRequest(7, 0, 0, 3, kWriteLength - 1));
    // Without this wait the thread could be stopped before its third read began, and the size
    // check below would fail.
    ASSERT_TRUE(transport.script->WaitForReadsStarted(3));
    transport.thread.reset();

    std::lock_guard<std::mutex> guard(transport.script->lock);
    ASSERT_GE(transport.script->readTimeouts.size(), 3u);
    for (int timeout : transport.script->readTimeouts) EXPECT_EQ(2000, timeout);
    // Exactly three entries for three packets: the half second applies to each packet, not to the
    // request as a whole.
    EXPECT_EQ(std::vector<int>(3, 500), transport.script->writeTimeouts);
}

// Gaps between the starts of consecutive reads from index `from` on.
std::vector<std::chrono::milliseconds> ReadGaps(StreamScript& script, size_t from) {
    std::lock_guard<std::mutex> guard(script.lock);
    std::vector<std::chrono::milliseconds> gaps;
    // Yields one gap fewer than the reads it covers: with 14 starts and from = 11 it returns two
    // gaps, 11 to 12 and 12 to 13. If too few reads were made the list is empty, so callers assert
    // its size before looping over it.
    for (size_t i = from + 1; i < script.readStarts.size(); ++i)
        gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(script.readStarts[i] -
                                                                             script.readStarts[i - 1]));
    return gaps;
}

TEST(HidThreadTest, GoneDeviceIsPacedOnceItsFailureHasBeenReported) {
    Transport transport;
    // Every read now fails at once with ENODEV, so any delay between reads comes from the
    // transport and not from the stream.
    transport.script->gone = true;
    transport.Start();
    ASSERT_TRUE(transport.delegate.WaitFor(10));  // what the protocol needs to report it
    transport.thread->NoticeFailureReported();
    // Taken after the notice and possibly above ten, because the reader keeps failing while this
    // test runs.
    size_t reported = transport.delegate.Calls().size();
    ASSERT_TRUE(transport.delegate.WaitFor(reported + 4));
    transport.thread.reset();

    // The read that was under way when the notice came may still follow at once; every later
    // one waits its pause.
    std::vector<std::chrono::milliseconds> gaps = ReadGaps(*transport.script, reported + 1);
    // With reported at 10, the wait above guarantees 14 reads, indexes 0 to 13. Gaps counted from
    // index 11 then number at least two.
    ASSERT_GE(gaps.size(), 2u);
    for (std::chrono::milliseconds gap : gaps) EXPECT_GE(gap.count(), 250);
    for (const testing_support::ReadCall& call : transport.delegate.Calls()) {
        EXPECT_TRUE(call.failed);
        EXPECT_EQ(ENODEV, call.code);
    }
}

TEST(HidThreadTest, UnreportedGoneDeviceIsPacedAfterABoundedBurst) {
    Transport transport;
    transport.script->gone = true;
    transport.Start();
    // NoticeFailureReported is never called here, so the pause has to come from the count of
    // failures alone. The extra one is the failure that exceeds the limit and brings the first
    // pause.
    const size_t burst = HidThread::kUnreportedFailuresBeforePausing + 1;
    ASSERT_TRUE(transport.delegate.WaitFor(burst + 3));
    transport.thread.reset();
    // Index burst - 1 is the last read of the burst, so the first gap measured is the one right
    // after it, and it must already be paced.
    std::vector<std::chrono::milliseconds> gaps = ReadGaps(*transport.script, burst - 1);
    ASSERT_GE(gaps.size(), 2u);
    for (std::chrono::milliseconds gap : gaps) EXPECT_GE(gap.count(), 250);
}

TEST(HidThreadTest, DestroyingAnIdleTransportWakesItsBlockedRead) {
    Transport transport;
    transport.Start();
    // Makes sure the read is really blocked before teardown, so that the test covers waking it and
    // not merely stopping before it began.
    ASSERT_TRUE(transport.script->WaitForReadsStarted(1));
    transport.thread.reset();  // would sit out the stream's 30 s block without a wake

    EXPECT_TRUE(transport.script->woken);
    // Still one: the loop must leave on Woken and not start another read.
    EXPECT_EQ(1, transport.script->readsStarted);
    // Being woken for teardown is not a device failure.
    EXPECT_TRUE(transport.delegate.Calls().empty());
}

}  // namespace
}  // namespace dmGantry
