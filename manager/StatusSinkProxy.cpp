#include "StatusSinkProxy.h"

namespace dmGantry {

StatusSinkProxy::StatusSinkProxy(DeviceStatusSink* target) : target_(target), inFlight_(0) {}

StatusSinkProxy::~StatusSinkProxy() = default;

DeviceStatusSink* StatusSinkProxy::Enter() {
    boost::unique_lock<boost::mutex> guard(lock_);
    if (target_ != nullptr)
        ++inFlight_;
    return target_;
}

void StatusSinkProxy::Leave() {
    boost::unique_lock<boost::mutex> guard(lock_);
    if (--inFlight_ == 0)
        idle_.notify_all();
}

void StatusSinkProxy::ReportReady(const boost::shared_ptr<Device>& device) {
    DeviceStatusSink* target = Enter();
    if (target == nullptr)
        return;
    struct Exit {
        StatusSinkProxy* proxy;
        ~Exit() { proxy->Leave(); }
    } exit{this};
    target->ReportReady(device);
}

void StatusSinkProxy::ReportFailed(const boost::shared_ptr<Device>& device) {
    DeviceStatusSink* target = Enter();
    if (target == nullptr)
        return;
    struct Exit {
        StatusSinkProxy* proxy;
        ~Exit() { proxy->Leave(); }
    } exit{this};
    target->ReportFailed(device);
}

void StatusSinkProxy::Disconnect() {
    boost::unique_lock<boost::mutex> guard(lock_);
    target_ = nullptr;
    idle_.wait(guard, [&] { return inFlight_ == 0; });
}

}  // namespace dmGantry
