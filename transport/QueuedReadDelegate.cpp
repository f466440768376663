#include "QueuedReadDelegate.h"

#include <cstring>

#include <boost/shared_array.hpp>

#include "dmGantry/ContractErrors.h"

namespace dmGantry {

namespace {

class ReadFailureEvent : public QueuedReadEvent {
public:
    // The text is copied, not shared: a copy of a long UnicodeString shares its buffer by a
    // reference count, and the reading thread reuses its own string for the next failure while
    // the dispatch thread reads this one.
    ReadFailureEvent(int32_t id, const icu::UnicodeString& message, int32_t code)
        : QueuedReadEvent(id), message(message.getBuffer(), message.length()), code(code) {}
    Kind GetKind() const override { return ReadFailure; }
    icu::UnicodeString message;
    int32_t code;
};

class ReadDataEvent : public QueuedReadEvent {
public:
    ReadDataEvent(int32_t id, const uint8_t* data, int32_t length)
        : QueuedReadEvent(id), bytes(new uint8_t[length > 0 ? length : 1]), length(length) {
        if (length > 0) std::memcpy(bytes.get(), data, length);
    }
    Kind GetKind() const override { return ReadData; }
    boost::shared_array<uint8_t> bytes;
    int32_t length;
};

}  // namespace

QueuedReadDelegate::QueuedReadDelegate(AsyncReadDelegate* inner) : inner_(inner) {
    if (!inner_)
        throw dbc::precondition_error(
            "The read dispatch queue cannot be built without a delegate to deliver reads to.");
    worker_ = boost::thread(&QueuedReadDelegate::Run, this);
}

QueuedReadDelegate::~QueuedReadDelegate() {
    boost::this_thread::disable_interruption noInterruption;
    if (worker_.joinable()) {
        worker_.interrupt();
        worker_.join();
    }
    queue_.clear();
}

void QueuedReadDelegate::ReadAsyncFailed(int32_t id, const icu::UnicodeString& message, int32_t code) {
    Push(boost::shared_ptr<QueuedReadEvent>(new ReadFailureEvent(id, message, code)));
}

void QueuedReadDelegate::ReadAsyncCompleted(int32_t id, const uint8_t* data, int32_t length) {
    Push(boost::shared_ptr<QueuedReadEvent>(new ReadDataEvent(id, data, length)));
}

void QueuedReadDelegate::Push(const boost::shared_ptr<QueuedReadEvent>& event) {
    {
        boost::unique_lock<boost::mutex> guard(lock_);
        queue_.push_back(event);
    }
    wakeUp_.notify_one();
}

void QueuedReadDelegate::Run() {
    for (;;) {
        // The wait below is an interruption point only while the queue is empty; without this
        // check a destroyed queue would go on delivering whatever is still queued.
        boost::this_thread::interruption_point();
        boost::shared_ptr<QueuedReadEvent> event;
        {
            boost::unique_lock<boost::mutex> guard(lock_);
            while (queue_.empty()) wakeUp_.wait(guard);
            event = queue_.front();
            queue_.pop_front();
        }
        // A delivery in progress is finished before the worker may end.
        boost::this_thread::disable_interruption noInterruption;
        if (event->GetKind() == QueuedReadEvent::ReadFailure) {
            const ReadFailureEvent& failure = static_cast<const ReadFailureEvent&>(*event);
            inner_->ReadAsyncFailed(failure.GetId(), failure.message, failure.code);
        } else {
            const ReadDataEvent& data = static_cast<const ReadDataEvent&>(*event);
            inner_->ReadAsyncCompleted(data.GetId(), data.bytes.get(), data.length);
        }
    }
}

}  // namespace dmGantry
