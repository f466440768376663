// Test doubles that record what the transport and the queues report, with waits that block on
// a condition until the expected number of calls arrived (or a generous limit passed).
#ifndef QX_TRANSPORT_TESTS_RECORDERS_H
#define QX_TRANSPORT_TESTS_RECORDERS_H

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "AsyncIo.h"

namespace dmGantry {
namespace testing_support {

// Gives the recorders a plain byte string in UTF-8, which tests can compare with ordinary
// literals.
inline std::string Utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// One callback, flattened so that both kinds fit in one list. A failed read leaves data empty; a
// completed one leaves message empty and code 0, so check failed first.
struct ReadCall {
    bool failed;
    int32_t id;
    std::string message;
    int32_t code;
    std::vector<uint8_t> data;
};

// Both callbacks go through Add, which takes lock_, so they may run on a transport thread while
// the test thread waits or copies the list.
class RecordingDelegate : public AsyncReadDelegate {
public:
    void ReadAsyncFailed(int32_t id, const icu::UnicodeString& message, int32_t code) override {
        Add(ReadCall{true, id, Utf8(message), code, {}});
    }
    void ReadAsyncCompleted(int32_t id, const uint8_t* data, int32_t length) override {
        // Copies the bytes, so the record stays valid whatever the caller does with its buffer
        // after the callback returns.
        Add(ReadCall{false, id, "", 0, std::vector<uint8_t>(data, data + length)});
    }
    // True when at least `count` calls arrived within the limit.
    bool WaitFor(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> guard(lock_);
        // Counts calls since construction, as nothing clears the list. To wait for one more call,
        // ask for the size seen so far plus one.
        return changed_.wait_for(guard, limit, [&] { return calls_.size() >= count; });
    }
    // Returns a copy taken under the lock, so a test can walk it while further calls arrive.
    std::vector<ReadCall> Calls() {
        std::lock_guard<std::mutex> guard(lock_);
        return calls_;
    }

private:
    void Add(ReadCall call) {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.push_back(std::move(call));
        changed_.notify_all();
    }
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<ReadCall> calls_;
};

struct WriteOutcome {
    bool failed;
    int32_t messageId;
    int32_t tag;
    int32_t attempts;
    std::string message;
    int32_t code;
};

class RecordingObserver : public AsyncWriteObserver {
public:
    void WriteAsyncFailed(const WriteRequest& request, const icu::UnicodeString& message,
                          int32_t code) override {
        // Takes the request's fields by value, so attempts is the count at the time of this
        // report.
        Add(WriteOutcome{true, request.messageId, request.tag, request.attempts, Utf8(message), code});
    }
    void WriteAsyncCompleted(const WriteRequest& request) override {
        Add(WriteOutcome{false, request.messageId, request.tag, request.attempts, "", 0});
    }
    bool WaitFor(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> guard(lock_);
        // The total covers failures and completions together; a test that cares which came must
        // look at Outcomes.
        return changed_.wait_for(guard, limit, [&] { return outcomes_.size() >= count; });
    }
    std::vector<WriteOutcome> Outcomes() {
        std::lock_guard<std::mutex> guard(lock_);
        return outcomes_;
    }

private:
    void Add(WriteOutcome outcome) {
        std::lock_guard<std::mutex> guard(lock_);
        outcomes_.push_back(std::move(outcome));
        changed_.notify_all();
    }
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<WriteOutcome> outcomes_;
};

// A request of `count` packets of `packetSize` bytes; packet i is filled with the byte 0x10 + i.
inline WriteRequest MakeRequest(int32_t messageId, uint16_t subId, int32_t maxAttempts,
                                size_t count = 1, uint32_t packetSize = 4, int32_t tag = 0) {
    WriteRequest request;
    request.messageId = messageId;
    request.subId = subId;
    request.maxAttempts = maxAttempts;
    request.packetSize = packetSize;
    request.tag = tag;
    for (size_t i = 0; i < count; ++i) {
        boost::shared_array<char> packet(new char[packetSize]);
        // With count 2 the packets hold 0x10 and 0x11 throughout, so a receiver can tell from one
        // byte which packet it got. memset keeps the low byte, so the pattern repeats after 256
        // packets.
        std::memset(packet.get(), static_cast<int>(0x10 + i), packetSize);
        request.packets.push_back(packet);
    }
    return request;
}

}  // namespace testing_support
}  // namespace dmGantry

#endif
