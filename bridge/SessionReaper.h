// Ends finished sessions away from the network thread. A session's end waits for the call it
// is running (up to about twenty seconds) and for its device manager to stop; every buried
// session is stopped at once and winds down on its own worker, all of them side by side, and
// the reaper's one thread only joins those that have ended, so one slow session holds up no
// other. How many may be ending at once is bounded by the caller (Pending). The destructor
// waits for every session still ending, then joins the thread. Bury may be called from any
// thread and never blocks beyond a mutex.
#ifndef QX_BRIDGE_SESSION_REAPER_H
#define QX_BRIDGE_SESSION_REAPER_H

#include <list>
#include <functional>
#include <memory>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "EndingSession.h"

namespace qxbridge {

class SessionReaper {
public:
    // `onEmpty` runs on the reaper's thread each time the last session has ended.
    explicit SessionReaper(std::function<void()> onEmpty = nullptr);
    ~SessionReaper();

    SessionReaper(const SessionReaper&) = delete;
    SessionReaper& operator=(const SessionReaper&) = delete;

    void Bury(std::unique_ptr<EndingSession> session);
    size_t Pending() const;

private:
    void Run();

    std::function<void()> onEmpty_;
    mutable boost::mutex mutex_;
    boost::condition_variable changed_;
    std::list<std::unique_ptr<EndingSession> > sessions_;
    size_t ending_ = 0;
    bool stopping_ = false;
    boost::thread thread_;
};

}  // namespace qxbridge

#endif
