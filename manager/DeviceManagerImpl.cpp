#include "DeviceManagerImpl.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <utility>

#include "ReceiverCandidate.h"
#include "StatusSinkProxy.h"
#include "dmGantry/ContractErrors.h"

namespace dmGantry {

// The device-change watches of one source, shared by every monitoring manager over it. The
// system broadcasts each device change once to every window; with one watch per manager each
// window would be told once per manager instead.
class DeviceChangeSubscription {
public:
    static std::shared_ptr<DeviceChangeSubscription> Acquire(
        const std::shared_ptr<ReceiverSource>& source) {
        // Never freed: subscriptions may be released while the process runs its exit handlers.
        static boost::mutex* lock = new boost::mutex;
        static auto* live =
            new std::map<ReceiverSource*, std::weak_ptr<DeviceChangeSubscription> >;
        boost::unique_lock<boost::mutex> guard(*lock);
        std::weak_ptr<DeviceChangeSubscription>& entry = (*live)[source.get()];
        if (std::shared_ptr<DeviceChangeSubscription> existing = entry.lock())
            return existing;
        auto subscription = std::make_shared<DeviceChangeSubscription>();
        std::atomic<uint64_t>* changes = &subscription->changes_;
        subscription->watches_ = source->WatchDeviceChanges([changes] {
            // Counted before the broadcast: a manager whose window does not stand yet learns of
            // the change from the count instead.
            changes->fetch_add(1);
            platform::BroadcastMessage(platform::WM_DEVICECHANGE, platform::DBT_DEVNODES_CHANGED,
                                       0);
        });
        subscription->source_ = source;
        entry = subscription;
        return subscription;
    }

    ~DeviceChangeSubscription() {
        // Watches first: no callback may run once the source can go.
        watches_.clear();
    }

    // How many device changes the watches have seen so far.
    uint64_t Changes() const { return changes_.load(); }

private:
    std::atomic<uint64_t> changes_{0};
    std::shared_ptr<ReceiverSource> source_;
    std::vector<std::unique_ptr<platform::DeviceChangeWatch> > watches_;
};

const char* const DeviceManagerImpl::WindowClassName = "dmDeviceMsgWndClass";

DeviceManagerImpl::DeviceManagerImpl(std::shared_ptr<ReceiverSource> source)
    : window_(0), source_(std::move(source)) {
    if (!source_)
        throw dbc::precondition_error("A device manager was given no source of devices.");
    platform::WindowClass windowClass;
    windowClass.name = WindowClassName;
    windowClass.procedure = &DeviceManagerImpl::WindowProcedure;
    if (!platform::RegisterWindowClass(windowClass) &&
        platform::GetLastWindowError() != platform::ErrorClassAlreadyExists)
        throw dbc::postcondition_error(
            "Unable to register the device manager message window class.");
    sink_ = std::make_shared<StatusSinkProxy>(static_cast<DeviceStatusSink*>(this));
}

DeviceManagerImpl::~DeviceManagerImpl() {
    // Receivers may outlive the manager; from here on their reports go nowhere.
    sink_->Disconnect();
    DestroyWindowAndReceivers();
}

void DeviceManagerImpl::StartMonitoring() {
    // Watch before the first pass, so a change during the pass is not missed.
    if (!deviceChanges_)
        deviceChanges_ = DeviceChangeSubscription::Acquire(source_);
    const uint64_t changesBefore = deviceChanges_->Changes();
    try {
        EnumerateDevices();
    } catch (...) {
        if (window_ == 0)
            deviceChanges_.reset();
        throw;
    }
    if (window_ != 0)
        return;
    // A hidden top-level window, not a message-only one: only top-level windows hear the
    // broadcast.
    window_ = platform::CreateWindowOfClass(WindowClassName, "", platform::WS_OVERLAPPEDWINDOW, 0);
    if (window_ == 0) {
        deviceChanges_.reset();
        return;
    }
    platform::SetWindowUserData(window_, reinterpret_cast<platform::MessageParam>(this));
    // The broadcast of a change during the first pass found no window to hear it: such a
    // change gets its pass now. From here on the window hears every change.
    if (deviceChanges_->Changes() != changesBefore)
        EnumerateDevices();
}

void DeviceManagerImpl::StopMonitoring() { DestroyWindowAndReceivers(); }

bool DeviceManagerImpl::IsMonitoring() const { return window_ != 0; }

size_t DeviceManagerImpl::GetReceiverCount() const {
    boost::unique_lock<boost::mutex> guard(registryLock_);
    return registry_.size();
}

void DeviceManagerImpl::AddObserver(DeviceLifecycleObserver* observer) {
    observers_.Add(observer);
}

void DeviceManagerImpl::RemoveObserver(DeviceLifecycleObserver* observer) {
    observers_.Remove(observer);
}

void DeviceManagerImpl::ReportReady(const boost::shared_ptr<Device>& device) {
    try {
        observers_.NotifyAll(&DeviceLifecycleObserver::DeviceReady, device);
    } catch (const std::exception&) {
    }
}

void DeviceManagerImpl::ReportFailed(const boost::shared_ptr<Device>& device) {
    try {
        {
            // Out of the registry at once, but kept until the next pass: if the receiver failed
            // because it was pulled out, that pass announces its removal as well (whichever of
            // the two its clients hear first), and it is released there, on the owner thread.
            boost::unique_lock<boost::mutex> guard(registryLock_);
            for (auto it = registry_.begin(); it != registry_.end(); ++it) {
                if (it->second.get() == device.get()) {
                    failed_.emplace_back(it->first, it->second);
                    registry_.erase(it);
                    break;
                }
            }
        }
        observers_.NotifyAll(&DeviceLifecycleObserver::DeviceFailed, device);
    } catch (const std::exception&) {
    }
}

void DeviceManagerImpl::EnumerateDevices() {
    RemovalPass();
    ArrivalPass();
}

void DeviceManagerImpl::RemovalPass() {
    // Probing opens the device path, so it runs on a copy, without the registry lock; the copy
    // also keeps a removed receiver alive until the end of the pass, so it is destroyed here
    // on the owner thread and never under the lock.
    std::vector<std::pair<icu::UnicodeString, boost::shared_ptr<Device> > > entries;
    ReceiverList failed;
    {
        boost::unique_lock<boost::mutex> guard(registryLock_);
        entries.assign(registry_.begin(), registry_.end());
        failed.swap(failed_);
    }
    // Receivers that reported failure since the last pass: one that is gone is announced as
    // removed; one still plugged in is found again below as a new receiver.
    for (const auto& entry : failed) {
        if (!entry.second->IsPresent())
            observers_.NotifyAll(&DeviceLifecycleObserver::DeviceRemoved, entry.second);
    }
    for (const auto& entry : entries) {
        if (entry.second->IsPresent())
            continue;
        observers_.NotifyAll(&DeviceLifecycleObserver::DeviceRemoved, entry.second);
        boost::unique_lock<boost::mutex> guard(registryLock_);
        auto it = registry_.find(entry.first);
        if (it != registry_.end() && it->second == entry.second) {
            registry_.erase(it);
        } else {
            // It reported failure meanwhile: its removal has just been announced.
            for (auto f = failed_.begin(); f != failed_.end(); ++f) {
                if (f->second == entry.second) {
                    failed_.erase(f);
                    break;
                }
            }
        }
    }
}

void DeviceManagerImpl::ArrivalPass() {
    std::unique_ptr<InterfaceEnumerator> interfaces = source_->EnumerateInterfaces();
    HidInterfaceInfo info;
    while (interfaces->Next(info)) {
        {
            boost::unique_lock<boost::mutex> guard(registryLock_);
            if (registry_.count(info.instanceId) != 0)
                continue;
        }
        boost::shared_ptr<Device> receiver = CreateReceiver(info);
        if (!receiver)
            continue;
        {
            boost::unique_lock<boost::mutex> guard(registryLock_);
            registry_[info.instanceId] = receiver;
        }
        receiver->SetStatusSink(sink_.get());
        observers_.NotifyAll(&DeviceLifecycleObserver::DeviceArrived, receiver);
        receiver->Start();
    }
}

boost::shared_ptr<Device> DeviceManagerImpl::CreateReceiver(const HidInterfaceInfo& info) {
    if (!IsReceiverInstanceId(info.instanceId))
        return boost::shared_ptr<Device>();
    boost::shared_ptr<Device> receiver;
    try {
        receiver = source_->OpenReceiver(info.devicePath, ReceiverDeleter(sink_));
    } catch (const std::exception&) {
        // Not reported: the next pass tries this interface again.
        return boost::shared_ptr<Device>();
    }
    if (receiver)
        receiver->SetSelfReference(receiver);
    return receiver;
}

void DeviceManagerImpl::DestroyWindowAndReceivers() {
    if (window_ != 0) {
        // Only the owner thread can destroy the window. Elsewhere the window has to stay, so it
        // is at least cut off from this manager. A failure that a device-change pass left
        // waiting on this thread comes out of the destroy; from the destructor it would end the
        // browser's process, and the window is gone by then, so it is told and dropped.
        bool destroyed = false;
        try {
            destroyed = platform::DestroyWindow(window_);
        } catch (const std::exception& e) {
            destroyed = !platform::IsWindow(window_);
            std::fprintf(stderr, "DeviceManager: a device-change pass failed and was dropped: %s\n",
                         e.what());
        } catch (...) {
            destroyed = !platform::IsWindow(window_);
            std::fputs("DeviceManager: a device-change pass failed and was dropped.\n", stderr);
        }
        if (!destroyed) platform::SetWindowUserData(window_, 0);
        window_ = 0;
    }
    deviceChanges_.reset();
    DeviceRegistry dropped;
    ReceiverList droppedFailed;
    {
        boost::unique_lock<boost::mutex> guard(registryLock_);
        dropped.swap(registry_);
        droppedFailed.swap(failed_);
    }
    // Both go here, on the calling thread, outside the lock: a receiver's teardown joins
    // its read-dispatch thread, which may be waiting for that lock in ReportFailed.
}

platform::MessageResult DeviceManagerImpl::WindowProcedure(platform::WindowHandle window,
                                                           uint32_t message,
                                                           platform::MessageParam wParam,
                                                           platform::MessageParam lParam) {
    // Zero while the window is being created: those messages get the default answer.
    auto* manager = reinterpret_cast<DeviceManagerImpl*>(platform::GetWindowUserData(window));
    if (manager != nullptr && message == platform::WM_DEVICECHANGE &&
        wParam == platform::DBT_DEVNODES_CHANGED) {
        manager->EnumerateDevices();
        return 1;
    }
    return platform::DefWindowProcedure(window, message, wParam, lParam);
}

}  // namespace dmGantry
