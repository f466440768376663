// A scripted stand-in for the HID platform: interfaces that come and go, paths that cannot be
// opened, and receivers that report ready or failed when a test tells them to. Every event of
// interest goes into one ordered log.
#ifndef QX_MANAGER_TESTS_FAKE_RECEIVER_SOURCE_H
#define QX_MANAGER_TESTS_FAKE_RECEIVER_SOURCE_H

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>

#include "ReceiverSource.h"
#include "dmGantry/ContractErrors.h"

namespace dmGantry {
namespace fakes {

// Plays the receiver hardware for tests: a scripted source hands out fake devices, and tests read
// back what happened to them. A test edits the script with calls such as Plug, Unplug and
// SetOpenable, then fires the stored change callbacks so that the code under test enumerates and
// opens receivers against it. A fake device keeps a plain reference to its source and calls it
// from Start, IsPresent and its destructor, so the source and the log must outlive the receivers.
// The log has its own mutex, which puts events from several threads into one order.
class EventLog {
public:
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(event);
    }
    std::vector<std::string> Take() {
        // Swapping under the lock hands over the events and clears the log in one step, so an
        // event added at the same moment lands in this result or the next, never in both.
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::string> taken;
        taken.swap(events_);
        return taken;
    }

private:
    std::mutex lock_;
    std::vector<std::string> events_;
};

inline std::string Utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

class FakeReceiverSource;

// Serves as its own capabilities object, so that pointer is valid only as long as the receiver.
// Requests and sends do nothing; CreateWaypoint throws, because there is no sensible object to
// return.
class FakeReceiver : public Device, public DeviceCapabilities {
public:
    FakeReceiver(FakeReceiverSource& source, const icu::UnicodeString& path);
    ~FakeReceiver() override;

    std::string Path() const { return Utf8(product_); }
    // As the receiver's read-dispatch thread would.
    void ReportReadyNow() {
        // Runs on the calling thread. Without a sink the report is dropped silently, so a test
        // that depends on it should check HasStatusSink first.
        if (DeviceStatusSink* sink = StatusSink())
            sink->ReportReady(self_.lock());
    }
    void ReportFailedNow() {
        if (DeviceStatusSink* sink = StatusSink())
            sink->ReportFailed(self_.lock());
    }
    bool HasStatusSink() const { return StatusSink() != nullptr; }

    int32_t GetVendorId() const override { return 0; }
    int32_t GetProductId() const override { return 0; }
    DeviceCapabilities* GetCapabilities() override { return this; }
    boost::shared_ptr<Waypoint> CreateWaypoint() override {
        throw dbc::invariant_error("A fake receiver makes no waypoints.");
    }
    void SendWaypoint(boost::shared_ptr<Waypoint>) override {}
    void SendWaypoints(const std::vector<boost::shared_ptr<Waypoint> >&) override {}
    void RequestAllWaypoints() override {}
    void RequestWaypoint(const icu::UnicodeString&) override {}
    void IssueWaypointCommand(const icu::UnicodeString&) override {}
    void IssueWaypointCommand(boost::shared_ptr<Waypoint>) override {}
    void IssueWaypointCommand() override {}
    void RequestFile(const icu::UnicodeString&) override {}
    void AddTransferObserver(DeviceTransferObserver*) override {}
    void RemoveTransferObserver(DeviceTransferObserver*) override {}
    void Start() override;
    bool IsPresent() override;

private:
    FakeReceiverSource& source_;
};

class FakeReceiverSource : public ReceiverSource {
public:
    explicit FakeReceiverSource(EventLog& log) : log_(log) {}

    // Plugging in adds the interface to what enumeration reports and makes its path present.
    void Plug(const std::string& instanceId, const std::string& path) {
        // No callback fires here; the test calls FireDeviceChange itself. Plugging the same path
        // twice lists two interfaces but marks the path present once.
        std::lock_guard<std::mutex> guard(lock_);
        interfaces_.push_back(platform::HidInterfacePath{instanceId, path});
        present_.insert(path);
    }
    // Removes all interfaces with this path, duplicates included. Receivers already opened on it
    // stay alive, but their IsPresent turns false.
    void Unplug(const std::string& path) {
        std::lock_guard<std::mutex> guard(lock_);
        present_.erase(path);
        for (auto it = interfaces_.begin(); it != interfaces_.end();) {
            if (it->devicePath == path)
                it = interfaces_.erase(it);
            else
                ++it;
        }
    }
    // Paths open by default; only the exceptions are stored, and a path may be blocked before it
    // is plugged in.
    void SetOpenable(const std::string& path, bool openable) {
        std::lock_guard<std::mutex> guard(lock_);
        if (openable)
            unopenable_.erase(path);
        else
            unopenable_.insert(path);
    }
    // Simulates the platform's watch noticing a change.
    void FireDeviceChange() {
        // The callbacks are copied under the lock and called after it is released. A callback that
        // enumerates, opens a receiver or destroys a Watch takes the same non-recursive mutex and
        // would deadlock otherwise. A watch that ends after the copy can therefore still get this
        // one call.
        std::vector<platform::DeviceChangeCallback> callbacks;
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (auto& entry : callbacks_)
                callbacks.push_back(entry.second);
        }
        for (auto& callback : callbacks)
            callback();
    }
    int ActiveWatches() {
        std::lock_guard<std::mutex> guard(lock_);
        return static_cast<int>(callbacks_.size());
    }
    int OpenCount(const std::string& path) {
        std::lock_guard<std::mutex> guard(lock_);
        // Counts attempts, including those that failed; a path that was never tried reads 0.
        return opens_[path];
    }
    int Enumerations() {
        std::lock_guard<std::mutex> guard(lock_);
        return enumerations_;
    }
    // Later passes fail as a system that cannot list its devices makes them fail.
    void FailEnumerations(bool fail) {
        std::lock_guard<std::mutex> guard(lock_);
        failEnumerations_ = fail;
    }
    bool IsPresentPath(const std::string& path) {
        std::lock_guard<std::mutex> guard(lock_);
        return present_.count(path) != 0;
    }
    EventLog& Log() { return log_; }
    void RecordDestruction(const std::string& path) {
        std::lock_guard<std::mutex> guard(lock_);
        // Keyed by path, so when several receivers used one path, only the thread of the last
        // destruction is kept.
        destroyedOn_[path] = boost::this_thread::get_id();
    }
    boost::thread::id DestroyedOn(const std::string& path) {
        std::lock_guard<std::mutex> guard(lock_);
        // For a path with no destroyed receiver this is a default-constructed id, which stands for
        // no thread.
        return destroyedOn_[path];
    }

    std::unique_ptr<InterfaceEnumerator> EnumerateInterfaces() override {
        std::lock_guard<std::mutex> guard(lock_);
        // Counted before the failure check, so a test can wait for a failing pass by watching
        // Enumerations.
        ++enumerations_;
        if (failEnumerations_) throw std::runtime_error("The device list could not be read.");
        return std::unique_ptr<InterfaceEnumerator>(new HidInterfaceEnumerator(interfaces_));
    }

    boost::shared_ptr<Device> OpenReceiver(const icu::UnicodeString& devicePath,
                                           const ReceiverDeleter& deleter) override {
        const std::string path = Utf8(devicePath);
        // Must stay outside the locked block. When the open is refused, unwinding releases the
        // guard first and then destroys the receiver, whose destructor locks the same mutex in
        // RecordDestruction. A refused open thus also logs "destroyed" for its path.
        std::unique_ptr<FakeReceiver> receiver(new FakeReceiver(*this, devicePath));
        {
            std::lock_guard<std::mutex> guard(lock_);
            ++opens_[path];
            if (unopenable_.count(path) != 0)
                throw dbc::postcondition_error("A handle to an QX series device could not be created.");
        }
        // From here the caller's deleter decides when and on which thread the receiver dies, which
        // DestroyedOn lets a test check.
        return boost::shared_ptr<Device>(receiver.release(), deleter);
    }

    // Ties a callback's registration to the object's lifetime. The destructor takes the source's
    // mutex, so a Watch must not be destroyed while that is held, nor after the source is gone.
    class Watch : public platform::DeviceChangeWatch {
    public:
        Watch(FakeReceiverSource& source, int id) : source_(source), id_(id) {}
        ~Watch() override {
            std::lock_guard<std::mutex> guard(source_.lock_);
            source_.callbacks_.erase(id_);
        }

    private:
        FakeReceiverSource& source_;
        int id_;
    };

    std::vector<std::unique_ptr<platform::DeviceChangeWatch> > WatchDeviceChanges(
        platform::DeviceChangeCallback callback) override {
        std::lock_guard<std::mutex> guard(lock_);
        // Ids are not reused: after watches 0 and 1, the next is 2 even if 0 has ended, so a Watch
        // erases only its own entry.
        const int id = nextWatchId_++;
        callbacks_[id] = callback;
        std::vector<std::unique_ptr<platform::DeviceChangeWatch> > watches;
        watches.emplace_back(new Watch(*this, id));
        return watches;
    }

private:
    friend class Watch;
    EventLog& log_;
    // Guards the members below it. Methods that take it must not call one another while holding
    // it; log_ does its own locking.
    std::mutex lock_;
    std::vector<platform::HidInterfacePath> interfaces_;
    std::set<std::string> present_;
    std::set<std::string> unopenable_;
    std::map<std::string, int> opens_;
    std::map<int, platform::DeviceChangeCallback> callbacks_;
    int nextWatchId_ = 0;
    bool failEnumerations_ = false;
    int enumerations_ = 0;
    std::map<std::string, boost::thread::id> destroyedOn_;
};

inline FakeReceiver::FakeReceiver(FakeReceiverSource& source, const icu::UnicodeString& path)
    : source_(source) {
    // The path doubles as the product name, so tests can recognise a device by the path it was
    // plugged in with.
    product_ = path;
}

inline FakeReceiver::~FakeReceiver() {
    // Recorded before it is logged, so a test that finds the "destroyed" event can already read
    // the thread from DestroyedOn.
    source_.RecordDestruction(Path());
    source_.Log().Add("destroyed " + Path());
}

inline void FakeReceiver::Start() { source_.Log().Add("start " + Path()); }

inline bool FakeReceiver::IsPresent() { return source_.IsPresentPath(Path()); }

}  // namespace fakes
}  // namespace dmGantry

#endif
