// How receivers die. A receiver's teardown joins its own threads, so it must never run on one
// of them; yet the last reference can drop anywhere (on the read-dispatch thread right after
// ReportFailed, on a client thread). The deleter therefore destroys a receiver in place only on
// the thread that created it (the manager's owner thread) and hands it to the reaper thread
// everywhere else.
//
// The deleter also keeps the receiver's status sink alive for as long as the receiver exists,
// so the raw sink pointer a receiver holds can never dangle, even after its manager is gone.
#ifndef QX_MANAGER_RECEIVER_LIFETIME_H
#define QX_MANAGER_RECEIVER_LIFETIME_H

#include <deque>
#include <functional>
#include <memory>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "dmGantry/Device.h"

namespace dmGantry {

class StatusSinkProxy;

// A process-wide thread that runs destructions handed to it, in order. It ends, after running
// everything still queued, when the process exits.
class ReceiverReaper {
public:
    static ReceiverReaper& Instance();

    ReceiverReaper();
    ~ReceiverReaper();
    ReceiverReaper(const ReceiverReaper&) = delete;
    ReceiverReaper& operator=(const ReceiverReaper&) = delete;

    void Post(std::function<void()> destruction);
    // Blocks until everything posted before the call has run (tests, and orderly shutdowns).
    void Drain();
    bool IsReaperThread() const { return boost::this_thread::get_id() == worker_.get_id(); }

private:
    void Run();

    boost::mutex lock_;
    boost::condition_variable wakeUp_;
    boost::condition_variable drained_;
    std::deque<std::function<void()> > queue_;
    unsigned long long posted_ = 0;
    unsigned long long completed_ = 0;
    bool stopping_ = false;
    boost::thread worker_;
};

class ReceiverDeleter {
public:
    explicit ReceiverDeleter(std::shared_ptr<StatusSinkProxy> sink);

    // Destroys the receiver through its virtual destructor.
    void operator()(DeviceCapabilities* receiver) const;

private:
    boost::thread::id creator_;
    std::shared_ptr<StatusSinkProxy> sink_;
};

}  // namespace dmGantry

#endif
