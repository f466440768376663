// A receiver opened over a virtual bus with a simulated receiver plugged in, and recorders
// for what it reports to its manager and to transfer observers.
#ifndef QX_TRANSPORT_TESTS_END_TO_END_SUPPORT_H
#define QX_TRANSPORT_TESTS_END_TO_END_SUPPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "BusFixtures.h"
#include "HidDevice.h"
#include "VirtualBusReceiver.h"
#include "virtual_bus/VirtualBus.h"

namespace dmGantry {
namespace testing_support {

class RecordingSink : public DeviceStatusSink {
public:
    void ReportReady(const boost::shared_ptr<Device>&) override { Count(ready_); }
    void ReportFailed(const boost::shared_ptr<Device>&) override { Count(failed_); }
    bool WaitForReady(std::chrono::seconds limit = std::chrono::seconds(10)) { return WaitFor(ready_, limit); }
    bool WaitForFailed(std::chrono::seconds limit) { return WaitFor(failed_, limit); }
    int Ready() { return Get(ready_); }
    int Failed() { return Get(failed_); }

private:
    void Count(int& counter) {
        std::lock_guard<std::mutex> guard(lock_);
        ++counter;
        changed_.notify_all();
    }
    bool WaitFor(int& counter, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return counter > 0; });
    }
    int Get(int& counter) {
        std::lock_guard<std::mutex> guard(lock_);
        return counter;
    }
    std::mutex lock_;
    std::condition_variable changed_;
    int ready_ = 0;
    int failed_ = 0;
};

class RecordingTransferObserver : public DeviceTransferObserver {
public:
    struct Event {
        int32_t kind;
        int32_t errorCode;
        std::string errorInfo;
    };
    void OnTransferEvent(const DeviceTransferEvent& event) override {
        std::string info;
        if (event.GetKind() == DeviceTransferEvent::TransferError) event.GetErrorInfo().toUTF8String(info);
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(Event{event.GetKind(), event.GetErrorCode(), info});
        changed_.notify_all();
    }
    void OnWaypointReceived(uint32_t, uint32_t, const icu::UnicodeString&,
                            const boost::shared_ptr<Waypoint>& waypoint) override {
        std::lock_guard<std::mutex> guard(lock_);
        waypoints_.push_back(waypoint);
        changed_.notify_all();
    }
    void OnFileHeaderReceived(uint16_t, uint16_t, const icu::UnicodeString&, const icu::UnicodeString&,
                              uint32_t) override {}

    bool WaitForEvent() {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return !events_.empty(); });
    }
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> guard(lock_);
        return events_;
    }
    std::vector<boost::shared_ptr<Waypoint> > Waypoints() {
        std::lock_guard<std::mutex> guard(lock_);
        return waypoints_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::vector<boost::shared_ptr<Waypoint> > waypoints_;
};

// One simulated receiver on its own bus, and the library's receiver object for it.
struct SimulatedChain {
    BusDirectory bus;
    std::unique_ptr<sim::VirtualBusReceiver> simulator;
    std::unique_ptr<platform::HidPlatform> hid = platform::CreateVirtualBusPlatform(bus.Path());
    RecordingSink sink;
    boost::shared_ptr<HidDevice> device;

    explicit SimulatedChain(const sim::Config& config = sim::Config())
        : simulator(new sim::VirtualBusReceiver(bus.Path(), "qx1", config)) {}
    ~SimulatedChain() {
        // The receiver object goes before the simulated receiver, and on this thread: a report
        // to the sink holds a reference on the receiver's own read-dispatch or write thread, and
        // the last one dropped there would make the receiver join the thread it runs on.
        if (!device) {
            simulator.reset();
            return;
        }
        device.reset();
        std::unique_lock<std::mutex> guard(release_->lock);
        if (!release_->changed.wait_for(guard, std::chrono::seconds(30), [&] { return release_->released; }))
            ADD_FAILURE() << "The receiver object was still referenced 30 seconds after the test.";
        HidDevice* handed = release_->handed;
        guard.unlock();
        delete handed;
        simulator.reset();
    }

    // Opens the receiver as discovery would, registers the sink and starts identification.
    void OpenAndStart() {
        std::shared_ptr<Release> release = release_;
        boost::thread::id owner = boost::this_thread::get_id();
        device.reset(new HidDevice(*hid), [release, owner](HidDevice* receiver) {
            std::lock_guard<std::mutex> guard(release->lock);
            if (boost::this_thread::get_id() == owner)
                delete receiver;
            else
                release->handed = receiver;
            release->released = true;
            release->changed.notify_all();
        });
        device->SetSelfReference(boost::shared_ptr<Device>(device));
        device->SetStatusSink(&sink);
        device->Open(icu::UnicodeString::fromUTF8(simulator->SocketPath()));
        device->Start();
    }

    void ExpectNoViolations() {
        for (const sim::Violation& violation : simulator->GetFirmware().Violations())
            ADD_FAILURE() << sim::ViolationKindName(violation.kind) << ": " << violation.text;
    }

private:
    struct Release {
        std::mutex lock;
        std::condition_variable changed;
        bool released = false;
        HidDevice* handed = nullptr;  // dropped last on another thread, deleted here
    };
    std::shared_ptr<Release> release_ = std::make_shared<Release>();
};

inline std::string Utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// A comment of `length` letters that shows where a lost or doubled chunk would be.
inline std::string LongComment(size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('a' + (i / 10) % 26));
    return text;
}

}  // namespace testing_support
}  // namespace dmGantry

#endif
