// Waiting for the hidraw node of a uhid device: the hidraw backend's own udev monitor wakes the
// waiter on every device change, so a wait blocks on real events instead of polling sysfs.
// Create it before the device, so that no change is missed.
#ifndef QX_SIM_UHID_HIDRAW_NODE_WATCH_H
#define QX_SIM_UHID_HIDRAW_NODE_WATCH_H

#include <memory>
#include <string>
#include <vector>

#include <boost/chrono.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "HidrawBackend.h"

namespace sim {
namespace uhid {

class HidrawNodeWatch {
public:
    HidrawNodeWatch() : backend_(dmGantry::platform::CreateHidrawBackend()) {
        if (backend_) watch_ = backend_->WatchDeviceChanges([this] { Changed(); });
    }
    // Stops the watch before the members it calls go.
    ~HidrawNodeWatch() { watch_.reset(); }

    bool Ready() const { return backend_ != nullptr && watch_ != nullptr; }
    dmGantry::platform::HidBackend& Backend() { return *backend_; }

    unsigned Count() {
        boost::unique_lock<boost::mutex> lock(mutex_);
        return changes_;
    }

    // Re-checks `done` after every device change until it holds or timeoutMs have passed.
    template <typename Predicate>
    bool WaitUntil(Predicate done, int timeoutMs) {
        const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::milliseconds(timeoutMs);
        boost::unique_lock<boost::mutex> lock(mutex_);
        for (;;) {
            const unsigned seen = changes_;
            lock.unlock();
            if (done()) return true;
            lock.lock();
            if (!changed_.wait_until(lock, deadline, [&] { return changes_ != seen; })) return false;
        }
    }

    // The interface whose product string (the HID name) is `name`, if one is listed.
    bool Find(const std::string& name, dmGantry::platform::HidInterfacePath& found) {
        std::vector<dmGantry::platform::HidInterfacePath> paths;
        backend_->Enumerate(paths);
        for (const dmGantry::platform::HidInterfacePath& path : paths) {
            std::unique_ptr<dmGantry::platform::HidControl> control = backend_->OpenControl(path.devicePath);
            std::string product;
            if (control && control->GetProductString(product) && product == name) {
                found = path;
                return true;
            }
        }
        return false;
    }

    bool WaitForNode(const std::string& name, dmGantry::platform::HidInterfacePath& found, int timeoutMs = 10000) {
        return WaitUntil([&] { return Find(name, found); }, timeoutMs);
    }

private:
    void Changed() {
        boost::unique_lock<boost::mutex> lock(mutex_);
        ++changes_;
        changed_.notify_all();
    }

    std::unique_ptr<dmGantry::platform::HidBackend> backend_;
    boost::mutex mutex_;
    boost::condition_variable changed_;
    unsigned changes_ = 0;
    std::unique_ptr<dmGantry::platform::DeviceChangeWatch> watch_;
};

}  // namespace uhid
}  // namespace sim

#endif
