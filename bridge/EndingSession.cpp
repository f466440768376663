/*
 * Keeps the ended flag and the waiting callback under one mutex, so a callback registered just as
 * the worker finishes is not lost.
 */
#include "EndingSession.h"

#include <boost/thread/lock_guard.hpp>

namespace qxbridge {

bool EndingSession::Ended() const {
    boost::lock_guard<boost::mutex> lock(endMutex_);
    return ended_;
}

void EndingSession::WhenEnded(std::function<void()> ended) {
    {
        boost::lock_guard<boost::mutex> lock(endMutex_);
        if (!ended_) {
            whenEnded_ = std::move(ended);
            return;
        }
    }
    ended();
}

void EndingSession::AnnounceEnded() {
    std::function<void()> ended;
    {
        boost::lock_guard<boost::mutex> lock(endMutex_);
        ended_ = true;
        ended.swap(whenEnded_);
    }
    // Called unlocked, so the callback may itself call Ended() without deadlock.
    if (ended) ended();
}

}  // namespace qxbridge
