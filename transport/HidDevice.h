// A QX receiver bound to one HID interface: opens the interface through the platform seam,
// builds the receiver's I/O chain (transport, read dispatch queue, write queue) and tears it
// down again in the one safe order.
//
// Threads: Open, IsPresent and Start run on the device manager's owner thread. Open starts the
// receiver's three threads; input reports reach the parser on the read-dispatch thread from
// then on. The destructor joins all three, so it must not run on the read-dispatch thread.
#ifndef QX_TRANSPORT_HID_DEVICE_H
#define QX_TRANSPORT_HID_DEVICE_H

#include <memory>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <unicode/unistr.h>

#include "HidPlatform.h"
#include "HidThread.h"
#include "QueuedReadDelegate.h"
#include "QueuedWriter.h"
#include "StrataDevice.h"

namespace dmGantry {

class HidDevice : public StrataDevice {
public:
    // The platform must outlive the receiver.
    explicit HidDevice(platform::HidPlatform& platform);
    ~HidDevice() override;

    // Sends the Version Request: identification begins.
    void Start() override;
    // Whether the device path can still be opened (true while this receiver holds it open).
    // False means a removal is about to be reported: the transport then paces its failures.
    bool IsPresent() override;
    // Tells the transport that the failure is being reported, then reports it.
    void OnCommunicationFailure() override;

    // Opens the device path (UTF-8 on the platform side) and starts the I/O chain. Throws
    // dbc::postcondition_error when the interface cannot be opened or described, and
    // dbc::invariant_error when called a second time; on failure nothing acquired is kept.
    virtual void Open(const icu::UnicodeString& devicePath);

    // The read-dispatch thread, so owners can avoid destroying the receiver on it.
    boost::thread::id GetDispatchThreadId() const;

private:
    platform::HidPlatform& platform_;
    icu::UnicodeString devicePath_;
    std::unique_ptr<QueuedReadDelegate> readDispatch_;
    std::unique_ptr<HidThread> transport_;
    boost::shared_ptr<QueuedWriter> writer_;
    // The transport as the read-dispatch and write threads may reach it: set once it exists,
    // cleared before it goes.
    boost::mutex failureNoticeLock_;
    HidThread* failureNoticeTarget_ = nullptr;

    void NoticeFailureReported();
};

}  // namespace dmGantry

#endif
