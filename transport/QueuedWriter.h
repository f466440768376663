// The only writer to a receiver: a worker thread that sends queued requests one at a time,
// resends a request with an attempt limit every cycle until Cancel removes it or the limit is
// reached, and pauses 250 ms after every send. Enqueue and Cancel may be called on any thread;
// the lock is held only around list changes.
// Drop policy: a limited request that is never cancelled is dropped silently after its last
// attempt; entries still queued at destruction are discarded without observer calls.
#ifndef QX_TRANSPORT_QUEUED_WRITER_H
#define QX_TRANSPORT_QUEUED_WRITER_H

#include <list>
#include <utility>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "AsyncIo.h"

namespace dmGantry {

class QueuedWriter {
public:
    static constexpr int kPacingMilliseconds = 250;

    // Throws dbc::precondition_error when inner is null. Starts the worker.
    explicit QueuedWriter(AsyncWriter* inner);
    virtual ~QueuedWriter();

    QueuedWriter(const QueuedWriter&) = delete;
    QueuedWriter& operator=(const QueuedWriter&) = delete;

    // A send-once request (maxAttempts 0) goes to the front, any other to the back.
    void Enqueue(const WriteRequest& request, AsyncWriteObserver* observer);
    // Removes the first entry with this id and, unless subId is 0, this sub id.
    void Cancel(int32_t messageId, uint16_t subId);

private:
    using Entry = std::pair<WriteRequest, AsyncWriteObserver*>;

    void Run();
    void Send(const Entry& entry);

    AsyncWriter* inner_;
    boost::thread worker_;
    boost::mutex lock_;
    boost::condition_variable wakeUp_;
    std::list<Entry> queue_;
};

}  // namespace dmGantry

#endif
