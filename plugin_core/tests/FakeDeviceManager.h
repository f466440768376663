// A device manager and library binding for driving DeviceInterface without receivers: it
// records the calls it gets and offers its receivers as ready when monitoring starts.
#ifndef QX_PLUGIN_CORE_TESTS_FAKE_DEVICE_MANAGER_H
#define QX_PLUGIN_CORE_TESTS_FAKE_DEVICE_MANAGER_H

#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "DeviceLibrary.h"
#include "FakeDevice.h"
#include "dmGantry/DeviceManager.h"

namespace qxplugin {
namespace fixtures {

// Holds the calls in the order they happened. Managers keep a reference to it and write to it even
// from their destructors, so it has to outlive every manager that was given it.
struct ManagerLog {
    std::vector<std::string> calls;  // "Create 1", "Start 1", "RemoveObserver 1", "Stop 1", ...
};

class FakeDeviceManager : public dmGantry::DeviceManager {
public:
    // The device list is copied, so a receiver added to the library's list later is not offered by
    // a manager that already exists.
    FakeDeviceManager(int number, ManagerLog& log, dmGantry::DeviceLifecycleObserver* observer,
                      std::vector<boost::shared_ptr<FakeDevice> > devices, bool throwOnStart)
        : number_(number), log_(log), observer_(observer), devices_(devices),
          throwOnStart_(throwOnStart) {}
    virtual ~FakeDeviceManager() { Log("Destroy"); }

    // DeviceReady runs inside this call, before StartMonitoring returns. With throwOnStart_ the
    // exception leaves after "Start" is logged but before monitoring_ is set or a receiver is
    // offered.
    void StartMonitoring() override {
        Log("Start");
        if (throwOnStart_) throw dbc::postcondition_error("Unable to enumerate the receivers.");
        monitoring_ = true;
        if (observer_)
            for (auto& device : devices_) observer_->DeviceReady(device);
    }
    void StopMonitoring() override {
        Log("Stop");
        monitoring_ = false;
    }
    bool IsMonitoring() const override { return monitoring_; }

    // Lifecycle notifications as the library raises them, from the calling thread.
    void Ready(const boost::shared_ptr<FakeDevice>& device) {
        if (observer_) observer_->DeviceReady(device);
    }
    void Fail(const boost::shared_ptr<FakeDevice>& device) {
        if (observer_) observer_->DeviceFailed(device);
    }
    void Remove(const boost::shared_ptr<FakeDevice>& device) {
        if (observer_) observer_->DeviceRemoved(device);
    }
    void AddObserver(dmGantry::DeviceLifecycleObserver* observer) override { observer_ = observer; }
    // Logs the call even when the pointer is not the current observer. A match empties the single
    // slot, after which Ready, Fail and Remove do nothing.
    void RemoveObserver(dmGantry::DeviceLifecycleObserver* observer) override {
        Log("RemoveObserver");
        if (observer == observer_) observer_ = nullptr;
    }

private:
    // The inner parentheses make a std::string first; joining two plain character pointers would
    // not compile.
    void Log(const char* what) { log_.calls.push_back(what + (" " + std::to_string(number_))); }

    int number_;
    ManagerLog& log_;
    dmGantry::DeviceLifecycleObserver* observer_;
    std::vector<boost::shared_ptr<FakeDevice> > devices_;
    bool throwOnStart_;
    bool monitoring_ = false;
};

class FakeDeviceLibrary : public DeviceLibrary {
public:
    enum Mode { Works, ReturnsNothing, Throws, StartThrows };

    Mode mode = Works;
    std::vector<boost::shared_ptr<FakeDevice> > devices;
    ManagerLog log;

    boost::shared_ptr<dmGantry::DeviceManager> CreateDeviceManager(
        dmGantry::DeviceLifecycleObserver* observer) override {
        // Counted and logged before the mode is looked at, so a failed attempt uses up a number
        // too: after one call in mode Throws, the next manager is number 2 and logs "Start 2".
        ++created_;
        log.calls.push_back("Create " + std::to_string(created_));
        if (mode == Throws)
            throw dbc::postcondition_error(
                "Unable to register the device manager message window class.");
        if (mode == ReturnsNothing) return boost::shared_ptr<dmGantry::DeviceManager>();
        // In mode StartThrows creation still succeeds; the failure waits until StartMonitoring.
        auto manager = boost::make_shared<FakeDeviceManager>(created_, log, observer, devices,
                                                             mode == StartThrows);
        last = manager;
        return manager;
    }

    // Weak, so the library does not keep the manager alive: "Destroy" is logged as soon as the
    // last owner lets go, and lock() then gives null.
    boost::weak_ptr<FakeDeviceManager> last;  // the manager made most recently

private:
    int created_ = 0;
};

// Installs a library for the life of a test and uninstalls it afterwards.
class ScopedDeviceLibrary {
public:
    explicit ScopedDeviceLibrary(DeviceLibrary* library) { SetDeviceLibrary(library); }
    ~ScopedDeviceLibrary() { SetDeviceLibrary(nullptr); }
};

}  // namespace fixtures
}  // namespace qxplugin

#endif
