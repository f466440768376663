// Ends finished sessions away from the network thread: a session's end waits for the call it
// is running (up to about twenty seconds) and for its device manager to stop. One thread,
// started by the constructor; the destructor ends every session still queued, then joins it.
// Bury may be called from any thread and never blocks beyond a mutex.
#ifndef QX_BRIDGE_SESSION_REAPER_H
#define QX_BRIDGE_SESSION_REAPER_H

#include <deque>
#include <functional>
#include <memory>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "AppCalls.h"
#include "Session.h"

namespace qxbridge {

class SessionReaper {
public:
    // `onEmpty` runs on the reaper's thread each time the last queued session has ended.
    explicit SessionReaper(std::function<void()> onEmpty = nullptr);
    ~SessionReaper();

    SessionReaper(const SessionReaper&) = delete;
    SessionReaper& operator=(const SessionReaper&) = delete;

    void Bury(std::unique_ptr<Session> session);
    void Bury(std::unique_ptr<AppSession> session);
    size_t Pending() const;

private:
    void Queue(std::shared_ptr<void> session);
    void Run();

    std::function<void()> onEmpty_;
    mutable boost::mutex mutex_;
    boost::condition_variable changed_;
    std::deque<std::shared_ptr<void> > sessions_;  // each ended by its own deleter
    size_t ending_ = 0;
    bool stopping_ = false;
    boost::thread thread_;
};

}  // namespace qxbridge

#endif
