// A QX receiver as clients see it. Client operations run on the caller's thread and queue
// requests without waiting for an answer; the receiver reports ready and failed to its manager
// through DeviceStatusSink from its own read-dispatch thread.
#ifndef DMGANTRY_DEVICE_H
#define DMGANTRY_DEVICE_H

#include <atomic>
#include <cstdint>
#include <vector>

#include <boost/chrono/duration.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>
#include <unicode/unistr.h>

#include "dmGantry/DeviceTransfer.h"
#include "dmGantry/Waypoint.h"

namespace dmGantry {

class Device;

// Implemented by the device manager. Called on a receiver's read-dispatch thread.
class DeviceStatusSink {
public:
    virtual void ReportReady(const boost::shared_ptr<Device>& device) = 0;
    virtual void ReportFailed(const boost::shared_ptr<Device>& device) = 0;

protected:
    ~DeviceStatusSink() = default;
};

// What a receiver can do. The receiver object is destroyed through this base.
class DeviceCapabilities {
public:
    virtual ~DeviceCapabilities() = default;
    virtual bool CanSendWaypoints() const { return false; }
    virtual bool CanReceiveWaypoints() const { return false; }
    virtual bool CanIssueWaypointCommands() const { return false; }
    virtual bool CanRequestFiles() const { return false; }
    virtual bool CanReportTransfers() const { return false; }
};

class Device {
public:
    virtual int32_t GetVendorId() const = 0;
    virtual int32_t GetProductId() const = 0;
    virtual icu::UnicodeString GetManufacturer() const { return manufacturer_; }
    virtual icu::UnicodeString GetProduct() const { return product_; }
    virtual icu::UnicodeString GetSerialNumber() const { return serialNumber_; }
    virtual DeviceCapabilities* GetCapabilities() = 0;
    virtual int32_t GetModel() const { return modelCode_; }
    virtual icu::UnicodeString GetModelName() const { return modelName_; }
    virtual boost::shared_ptr<Waypoint> CreateWaypoint() = 0;
    virtual void SendWaypoint(boost::shared_ptr<Waypoint> waypoint) = 0;
    virtual void SendWaypoints(const std::vector<boost::shared_ptr<Waypoint> >& waypoints) = 0;
    virtual void RequestAllWaypoints() = 0;
    virtual void RequestWaypoint(const icu::UnicodeString& name) = 0;
    virtual void IssueWaypointCommand(const icu::UnicodeString& name) = 0;
    virtual void IssueWaypointCommand(boost::shared_ptr<Waypoint> waypoint) = 0;
    virtual void IssueWaypointCommand() = 0;
    virtual void RequestFile(const icu::UnicodeString& path) = 0;
    virtual void AddTransferObserver(DeviceTransferObserver* observer) = 0;
    virtual void RemoveTransferObserver(DeviceTransferObserver* observer) = 0;
    virtual void Start() {}
    virtual bool IsPresent() { return true; }

    // Used by the device manager when it registers the receiver (owner thread). The self
    // reference is set before the sink; once a receiver thread sees the sink it also sees self_.
    void SetSelfReference(const boost::weak_ptr<Device>& self) { self_ = self; }
    void SetStatusSink(DeviceStatusSink* sink) { statusSink_.store(sink, std::memory_order_release); }

    // The firmware version text the receiver identified itself with, empty before. Deliberately
    // not virtual: the virtual operations above are the binary contract between modules and keep
    // their order. Like the model name, it is written once before DeviceReady.
    icu::UnicodeString GetFirmwareVersion() const { return firmwareVersion_; }

    // Whether the receiver still answers, without a second DeviceReady: how many answers to a
    // Version Request (Start) it has given so far, and a wait of at most `timeout` until it has
    // given more than `seen`; answers whether it did. Any thread; the answers are counted on
    // the receiver's read-dispatch thread, which never waits for the caller. Not virtual for
    // the same reason as GetFirmwareVersion.
    uint64_t GetIdentificationAnswers() const {
        boost::unique_lock<boost::mutex> lock(answersLock_);
        return identificationAnswers_;
    }
    bool WaitForIdentificationAnswer(uint64_t seen, boost::chrono::milliseconds timeout) const {
        const boost::chrono::steady_clock::time_point deadline =
            boost::chrono::steady_clock::now() + timeout;
        boost::unique_lock<boost::mutex> lock(answersLock_);
        return answered_.wait_until(lock, deadline, [&] { return identificationAnswers_ > seen; });
    }

protected:
    Device() : modelCode_(0), statusSink_(nullptr), identificationAnswers_(0) {}
    ~Device() = default;

    // The receiver answered a Version Request: wakes the waits above.
    void NoteIdentificationAnswer() {
        {
            boost::unique_lock<boost::mutex> lock(answersLock_);
            ++identificationAnswers_;
        }
        answered_.notify_all();
    }

    // The sink is set on the owner thread after Open has already started the receiver's own
    // threads, which read it: always go through StatusSink() and report only when it is not
    // null. The manager keeps the object behind it valid for the receiver's whole life, also
    // after the manager itself is gone (it then answers nothing).
    DeviceStatusSink* StatusSink() const { return statusSink_.load(std::memory_order_acquire); }

    icu::UnicodeString manufacturer_;
    icu::UnicodeString product_;
    icu::UnicodeString serialNumber_;
    int32_t modelCode_;
    icu::UnicodeString modelName_;
    icu::UnicodeString firmwareVersion_;

private:
    std::atomic<DeviceStatusSink*> statusSink_;
    mutable boost::mutex answersLock_;
    mutable boost::condition_variable answered_;
    uint64_t identificationAnswers_;

protected:
    boost::weak_ptr<Device> self_;
};

}  // namespace dmGantry

#endif
