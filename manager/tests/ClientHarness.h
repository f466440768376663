// A client of the device library as a browser plugin is one: an observer that records what it
// is told and wakes the host's message loop, a host window for those wake-ups, and a loop that
// dispatches messages until something has happened. Simulated receivers sit on a temporary
// virtual bus that is named before the first manager exists.
#ifndef QX_MANAGER_TESTS_CLIENT_HARNESS_H
#define QX_MANAGER_TESTS_CLIENT_HARNESS_H

#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/chrono.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "MessageWindows.h"
#include "PosixCompat.h"
#include "VirtualBusReceiver.h"
#include "dmGantry/dmGantry.h"

namespace client {

namespace mw = dmGantry::platform;
using Clock = boost::chrono::steady_clock;

constexpr uint32_t kWakeUp = 0x8001;  // a private message of the host window

inline mw::MessageResult HostProcedure(mw::WindowHandle window, uint32_t message,
                                       mw::MessageParam wParam, mw::MessageParam lParam) {
    return mw::DefWindowProcedure(window, message, wParam, lParam);
}

// The host's own hidden window: observers post to it so the loop wakes for their events.
class HostWindow {
public:
    HostWindow() {
        mw::RegisterWindowClass(mw::WindowClass{"clientHostWindow", &HostProcedure});
        handle_ = mw::CreateWindowOfClass("clientHostWindow", "", 0, mw::HWND_MESSAGE);
    }
    ~HostWindow() { mw::DestroyWindow(handle_); }
    mw::WindowHandle Handle() const { return handle_; }

private:
    mw::WindowHandle handle_ = 0;
};

struct Event {
    std::string kind;  // arrived, ready, failed, removed
    std::string serial;
    boost::shared_ptr<dmGantry::Device> device;
    bool onOwnerThread;
};

class RecordingObserver : public dmGantry::DeviceLifecycleObserver {
public:
    explicit RecordingObserver(mw::WindowHandle wake)
        : wake_(wake), owner_(boost::this_thread::get_id()) {}

    void DeviceArrived(boost::shared_ptr<dmGantry::Device> device) override { Add("arrived", device); }
    void DeviceReady(boost::shared_ptr<dmGantry::Device> device) override { Add("ready", device); }
    void DeviceFailed(boost::shared_ptr<dmGantry::Device> device) override { Add("failed", device); }
    void DeviceRemoved(boost::shared_ptr<dmGantry::Device> device) override { Add("removed", device); }

    std::vector<Event> Events() {
        boost::unique_lock<boost::mutex> guard(lock_);
        return events_;
    }
    // The first event of that kind for that serial, or null.
    std::unique_ptr<Event> Find(const std::string& kind, const std::string& serial) {
        boost::unique_lock<boost::mutex> guard(lock_);
        for (const Event& event : events_) {
            if (event.kind == kind && event.serial == serial)
                return std::unique_ptr<Event>(new Event(event));
        }
        return nullptr;
    }
    void Clear() {
        boost::unique_lock<boost::mutex> guard(lock_);
        events_.clear();
    }

private:
    void Add(const std::string& kind, const boost::shared_ptr<dmGantry::Device>& device) {
        std::string serial;
        device->GetSerialNumber().toUTF8String(serial);
        {
            boost::unique_lock<boost::mutex> guard(lock_);
            events_.push_back(Event{kind, serial, device, boost::this_thread::get_id() == owner_});
        }
        mw::PostWindowMessage(wake_, kWakeUp, 0, 0);
    }

    mw::WindowHandle wake_;
    boost::thread::id owner_;
    boost::mutex lock_;
    std::vector<Event> events_;
};

// The host's message loop, run until `done` holds or the time-out passes. Every round blocks
// in the dispatch call until a message (a device change or an observer's wake-up) arrives.
inline bool DispatchUntil(const std::function<bool()>& done, boost::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!done()) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return false;
        mw::DispatchMessages(boost::chrono::duration_cast<boost::chrono::milliseconds>(deadline - now) +
                             boost::chrono::milliseconds(1));
    }
    return true;
}

// One temporary bus per test process, named before the library first looks.
class VirtualBusTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/qxbus-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        BusDirectory() = pattern;
        setenv("QX_VIRTUAL_BUS", pattern, 1);
    }
    static void TearDownTestSuite() { rmdir(BusDirectory().c_str()); }
    static std::string& BusDirectory() {
        static std::string directory;
        return directory;
    }

    std::unique_ptr<sim::VirtualBusReceiver> Plug(const std::string& name,
                                                  sim::Config config = sim::Config()) {
        config.identity.serial = name;
        return std::unique_ptr<sim::VirtualBusReceiver>(
            new sim::VirtualBusReceiver(BusDirectory(), name, config));
    }

    HostWindow host;
};

}  // namespace client

#endif
