/*
 * Passes receiver reports to a target through Forward, which counts each call so that Disconnect
 * can clear the target and wait for the count to reach zero.
 */
#include "StatusSinkProxy.h"

namespace dmGantry {

StatusSinkProxy::StatusSinkProxy(DeviceStatusSink* target) : target_(target), inFlight_(0) {}

StatusSinkProxy::~StatusSinkProxy() = default;

void StatusSinkProxy::ReportReady(const boost::shared_ptr<Device>& device) {
    Forward(&DeviceStatusSink::ReportReady, device);
}

void StatusSinkProxy::ReportFailed(const boost::shared_ptr<Device>& device) {
    Forward(&DeviceStatusSink::ReportFailed, device);
}

void StatusSinkProxy::Forward(Report report, const boost::shared_ptr<Device>& device) {
    DeviceStatusSink* target;
    {
        boost::unique_lock<boost::mutex> guard(lock_);
        target = target_;
        if (target == nullptr)
            return;
        ++inFlight_;
    }
    // The destructor lowers the count even if the report throws; otherwise Disconnect would wait
    // forever.
    struct Exit {
        StatusSinkProxy* proxy;
        ~Exit() {
            boost::unique_lock<boost::mutex> guard(proxy->lock_);
            if (--proxy->inFlight_ == 0)
                proxy->idle_.notify_all();
        }
    } exit{this};
    (target->*report)(device);
}

void StatusSinkProxy::Disconnect() {
    boost::unique_lock<boost::mutex> guard(lock_);
    // Cleared under the lock Forward reads it with, so a report is either already counted or sees
    // null.
    target_ = nullptr;
    idle_.wait(guard, [&] { return inFlight_ == 0; });
}

}  // namespace dmGantry
