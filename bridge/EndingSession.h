// What the session reaper asks of a session whose page has gone, so that a page's session and
// the geocacher's page's session end the same way: stopped at once, winding down on their own
// worker, joined only once they have ended.
#ifndef QX_BRIDGE_ENDING_SESSION_H
#define QX_BRIDGE_ENDING_SESSION_H

#include <functional>

#include <boost/thread/mutex.hpp>

namespace qxbridge {

class EndingSession {
public:
    virtual ~EndingSession() = default;
    // The page has gone: no further call runs, and the call in flight is asked to finish soon.
    // Idempotent; any thread; never blocks beyond a mutex.
    virtual void Stop() = 0;
    // Whether the worker has finished, so that the destructor will not wait. Any thread.
    bool Ended() const;
    // `ended` runs once, on the worker as its last step, or at once when it has ended already.
    void WhenEnded(std::function<void()> ended);

protected:
    // The worker's last step.
    void AnnounceEnded();

private:
    mutable boost::mutex endMutex_;
    bool ended_ = false;
    std::function<void()> whenEnded_;
};

}  // namespace qxbridge

#endif
