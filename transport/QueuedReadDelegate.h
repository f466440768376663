// Decouples the transport's read thread from the protocol parser: every read result is copied
// into a queue and replayed, in order, to the inner delegate on this object's worker (the
// receiver's read-dispatch thread). The lock is held only around list changes, never during a
// delivery. Events still queued at destruction are discarded undelivered.
#ifndef QX_TRANSPORT_QUEUED_READ_DELEGATE_H
#define QX_TRANSPORT_QUEUED_READ_DELEGATE_H

#include <list>

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "AsyncIo.h"

namespace dmGantry {

class QueuedReadEvent {
public:
    enum Kind { ReadFailure = 1, ReadData = 2 };
    explicit QueuedReadEvent(int32_t id) : id_(id) {}
    virtual ~QueuedReadEvent() = default;
    virtual Kind GetKind() const = 0;
    int32_t GetId() const { return id_; }

private:
    int32_t id_;
};

class QueuedReadDelegate : public AsyncReadDelegate {
public:
    // Throws dbc::precondition_error when inner is null. Starts the worker.
    explicit QueuedReadDelegate(AsyncReadDelegate* inner);
    ~QueuedReadDelegate() override;

    QueuedReadDelegate(const QueuedReadDelegate&) = delete;
    QueuedReadDelegate& operator=(const QueuedReadDelegate&) = delete;

    // Called on the transport's read thread; both copy what they are given and return at once.
    void ReadAsyncFailed(int32_t id, const icu::UnicodeString& message, int32_t code) override;
    void ReadAsyncCompleted(int32_t id, const uint8_t* data, int32_t length) override;

    // The worker's thread id, so owners can tell whether they are running on it.
    boost::thread::id GetDispatchThreadId() const { return worker_.get_id(); }

private:
    void Push(const boost::shared_ptr<QueuedReadEvent>& event);
    void Run();

    AsyncReadDelegate* inner_;
    std::list<boost::shared_ptr<QueuedReadEvent> > queue_;
    boost::thread worker_;
    boost::mutex lock_;
    boost::condition_variable wakeUp_;
};

}  // namespace dmGantry

#endif
