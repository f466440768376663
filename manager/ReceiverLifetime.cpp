#include "ReceiverLifetime.h"

#include <utility>

#include "StatusSinkProxy.h"

namespace dmGantry {

ReceiverReaper& ReceiverReaper::Instance() {
    // Built on the first hand-over, which comes after the platform the receivers were opened
    // on was built, so the reaper is torn down (and runs what is left) before that platform.
    static ReceiverReaper reaper;
    return reaper;
}

ReceiverReaper::ReceiverReaper() : worker_([this] { Run(); }) {}

ReceiverReaper::~ReceiverReaper() {
    {
        boost::unique_lock<boost::mutex> guard(lock_);
        stopping_ = true;
    }
    wakeUp_.notify_all();
    // Not interrupted: an interruption would surface inside a receiver's destructor, which
    // joins threads of its own.
    worker_.join();
}

void ReceiverReaper::Post(std::function<void()> destruction) {
    {
        boost::unique_lock<boost::mutex> guard(lock_);
        queue_.push_back(std::move(destruction));
        ++posted_;
    }
    wakeUp_.notify_all();
}

void ReceiverReaper::Drain() {
    boost::unique_lock<boost::mutex> guard(lock_);
    const unsigned long long target = posted_;
    drained_.wait(guard, [&] { return completed_ >= target; });
}

void ReceiverReaper::Run() {
    boost::this_thread::disable_interruption noInterruption;
    boost::unique_lock<boost::mutex> guard(lock_);
    for (;;) {
        wakeUp_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty())
            return;
        std::function<void()> destruction = std::move(queue_.front());
        queue_.pop_front();
        guard.unlock();
        destruction();
        destruction = nullptr;
        guard.lock();
        ++completed_;
        drained_.notify_all();
    }
}

ReceiverDeleter::ReceiverDeleter(std::shared_ptr<StatusSinkProxy> sink)
    : creator_(boost::this_thread::get_id()), sink_(std::move(sink)) {}

void ReceiverDeleter::operator()(DeviceCapabilities* receiver) const {
    if (receiver == nullptr)
        return;
    if (boost::this_thread::get_id() == creator_) {
        delete receiver;
        return;
    }
    ReceiverReaper& reaper = ReceiverReaper::Instance();
    if (reaper.IsReaperThread()) {
        delete receiver;
        return;
    }
    std::shared_ptr<StatusSinkProxy> sink = sink_;
    reaper.Post([receiver, sink] { delete receiver; });
}

}  // namespace dmGantry
