// What the session reaper asks of a session whose page has gone, so that a page's session and
// the geocacher's page's session end the same way: stopped at once, winding down on their own
// worker, joined only once they have ended.
#ifndef QX_BRIDGE_ENDING_SESSION_H
#define QX_BRIDGE_ENDING_SESSION_H

#include <functional>

namespace qxbridge {

class EndingSession {
public:
    virtual ~EndingSession() = default;
    // The page has gone: no further call runs, and the call in flight is asked to finish soon.
    // Idempotent; any thread; never blocks beyond a mutex.
    virtual void Stop() = 0;
    // Whether the worker has finished, so that the destructor will not wait. Any thread.
    virtual bool Ended() const = 0;
    // `ended` runs once, on the worker as its last step, or at once when it has ended already.
    virtual void WhenEnded(std::function<void()> ended) = 0;
};

}  // namespace qxbridge

#endif
