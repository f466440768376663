#include "SessionReaper.h"

#include <vector>

namespace qxbridge {

SessionReaper::SessionReaper(std::function<void()> onEmpty) : onEmpty_(std::move(onEmpty)), thread_([this] { Run(); }) {}

SessionReaper::~SessionReaper() {
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void SessionReaper::Bury(std::unique_ptr<EndingSession> session) {
    if (!session) return;
    session->Stop();
    // Asked before the session is queued, so that the reaper, which may end it as soon as it is
    // queued, never races this call; the queueing's own notice covers a session that ended
    // before it was queued. Taken under the reaper's lock, so that the notice cannot fall
    // between the reaper's look at the sessions and its wait.
    session->WhenEnded([this] {
        boost::lock_guard<boost::mutex> lock(mutex_);
        changed_.notify_all();
    });
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        sessions_.push_back(std::move(session));
    }
    changed_.notify_all();
}

size_t SessionReaper::Pending() const {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return sessions_.size() + ending_;
}

void SessionReaper::Run() {
    boost::unique_lock<boost::mutex> lock(mutex_);
    for (;;) {
        std::vector<std::unique_ptr<EndingSession> > ended;
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if ((*it)->Ended()) {
                ended.push_back(std::move(*it));
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
        if (!ended.empty()) {
            ending_ += ended.size();
            lock.unlock();
            const size_t count = ended.size();
            ended.clear();  // joins workers that have finished: no wait
            lock.lock();
            ending_ -= count;
            if (sessions_.empty() && ending_ == 0 && onEmpty_) {
                lock.unlock();
                onEmpty_();
                lock.lock();
            }
            continue;
        }
        if (stopping_ && sessions_.empty()) return;
        // Not an interruption point: the destructor ends the loop by the flag, after the last.
        boost::this_thread::disable_interruption noInterruption;
        changed_.wait(lock);
    }
}

}  // namespace qxbridge
