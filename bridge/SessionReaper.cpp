#include "SessionReaper.h"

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

void SessionReaper::Bury(std::unique_ptr<Session> session) {
    if (session) Queue(std::shared_ptr<void>(std::move(session)));
}

void SessionReaper::Bury(std::unique_ptr<AppSession> session) {
    if (session) Queue(std::shared_ptr<void>(std::move(session)));
}

void SessionReaper::Queue(std::shared_ptr<void> session) {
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
        // Not an interruption point: the destructor ends the queue by the flag, after the last.
        while (sessions_.empty() && !stopping_) {
            boost::this_thread::disable_interruption noInterruption;
            changed_.wait(lock);
        }
        if (sessions_.empty()) return;
        std::shared_ptr<void> session = std::move(sessions_.front());
        sessions_.pop_front();
        ++ending_;
        lock.unlock();
        session.reset();
        lock.lock();
        --ending_;
        if (sessions_.empty() && onEmpty_) {
            lock.unlock();
            onEmpty_();
            lock.lock();
        }
    }
}

}  // namespace qxbridge
