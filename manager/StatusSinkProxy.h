// The status sink every receiver of a manager is given. It forwards to the manager until the
// manager disconnects it on its way out; from then on reports go nowhere. It lives as long as
// any receiver that was given it (their deleters hold it), so a receiver that outlives its
// manager still calls a valid object.
//
// No lock is held while a report is forwarded (a report walks the manager's observers, which
// take their own locks); Disconnect instead waits until the reports in progress have left.
#ifndef QX_MANAGER_STATUS_SINK_PROXY_H
#define QX_MANAGER_STATUS_SINK_PROXY_H

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "dmGantry/Device.h"

namespace dmGantry {

class StatusSinkProxy final : public DeviceStatusSink {
public:
    explicit StatusSinkProxy(DeviceStatusSink* target);
    ~StatusSinkProxy();

    void ReportReady(const boost::shared_ptr<Device>& device) override;
    void ReportFailed(const boost::shared_ptr<Device>& device) override;

    // After this returns no report reaches the target and none is still running in it. Must
    // not be called from inside a report (it would wait for itself).
    void Disconnect();

private:
    using Report = void (DeviceStatusSink::*)(const boost::shared_ptr<Device>&);

    // Calls the report on the target unless disconnected, counted as in flight meanwhile.
    void Forward(Report report, const boost::shared_ptr<Device>& device);

    boost::mutex lock_;
    boost::condition_variable idle_;
    DeviceStatusSink* target_;
    int inFlight_;
};

}  // namespace dmGantry

#endif
