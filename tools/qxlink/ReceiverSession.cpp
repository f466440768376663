#include "ReceiverSession.h"

#include <stdexcept>

#include <boost/chrono/system_clocks.hpp>
#include <boost/thread/lock_types.hpp>

namespace qxlink {

ReceiverSession::ReceiverSession() {
    manager_ = dmGantry::DeviceManagerFactory::CreateDeviceManager(this);
    if (!manager_) throw std::runtime_error("Could not create a device manager.");
    manager_->StartMonitoring();
}

ReceiverSession::~ReceiverSession() {
    try {
        manager_->RemoveObserver(this);
        manager_->StopMonitoring();
    } catch (const std::exception&) {
        // The manager's release tears the receivers down all the same.
    }
    // Released here, while the lock, the list and the window still exist; members are destroyed
    // only after this body.
    manager_.reset();
}

// The caller holds lock_. A receiver announced twice keeps its one entry and its flags.
ReceiverSession::Entry& ReceiverSession::EntryFor(const boost::shared_ptr<dmGantry::Device>& device) {
    for (Entry& e : entries_)
        if (e.device == device) return e;
    entries_.push_back(Entry());
    entries_.back().device = device;
    return entries_.back();
}

void ReceiverSession::DeviceArrived(boost::shared_ptr<dmGantry::Device> device) {
    {
        boost::unique_lock<boost::mutex> lock(lock_);
        EntryFor(device);
    }
    // Only after the change, or the owner thread could wake, see the old state and go back to
    // waiting.
    wake_.Wake();
}

// Ready and failure come from the receiver's own thread and may follow its removal, which the
// manager announces from the owner thread as soon as it sees the receiver gone: they update a
// receiver still listed and never list a removed one again.
void ReceiverSession::DeviceReady(boost::shared_ptr<dmGantry::Device> device) {
    {
        boost::unique_lock<boost::mutex> lock(lock_);
        for (Entry& e : entries_)
            if (e.device == device) e.ready = true;
    }
    wake_.Wake();
}

void ReceiverSession::DeviceFailed(boost::shared_ptr<dmGantry::Device> device) {
    {
        boost::unique_lock<boost::mutex> lock(lock_);
        for (Entry& e : entries_)
            if (e.device == device) e.failed = true;
    }
    wake_.Wake();
}

void ReceiverSession::DeviceRemoved(boost::shared_ptr<dmGantry::Device> device) {
    {
        boost::unique_lock<boost::mutex> lock(lock_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->device == device) {
                entries_.erase(it);
                break;
            }
        }
    }
    wake_.Wake();
}

// An empty list meets the condition, so this returns at once when no receiver is listed. A timeout
// is not reported; IsReady tells which receivers made it.
void ReceiverSession::WaitForIdentification(boost::chrono::milliseconds timeout) {
    wake_.DispatchUntil(
        [this] {
            boost::unique_lock<boost::mutex> lock(lock_);
            for (const Entry& e : entries_)
                if (!e.ready && !e.failed) return false;
            return true;
        },
        timeout);
}

// Includes receivers that have not identified themselves yet.
std::vector<boost::shared_ptr<dmGantry::Device> > ReceiverSession::Present() const {
    boost::unique_lock<boost::mutex> lock(lock_);
    std::vector<boost::shared_ptr<dmGantry::Device> > present;
    for (const Entry& e : entries_)
        if (!e.failed) present.push_back(e.device);
    return present;
}

bool ReceiverSession::IsReady(const boost::shared_ptr<dmGantry::Device>& device) const {
    boost::unique_lock<boost::mutex> lock(lock_);
    for (const Entry& e : entries_)
        if (e.device == device) return e.ready && !e.failed;
    return false;
}

// A failed receiver that is then removed goes from Failed to Removed, because its flag is erased
// with its entry; ReceiveAllWaypoints waits for that change.
ReceiverSession::Loss ReceiverSession::LossOf(const boost::shared_ptr<dmGantry::Device>& device) const {
    boost::unique_lock<boost::mutex> lock(lock_);
    for (const Entry& e : entries_)
        if (e.device == device) return e.failed ? Loss::Failed : Loss::None;
    return Loss::Removed;
}

// Unlike WaitForIdentification, an empty list keeps this waiting, so a receiver that arrives
// within the timeout can still be found. The result is null when none became ready.
boost::shared_ptr<dmGantry::Device> ReceiverSession::FirstReady(boost::chrono::milliseconds timeout) {
    boost::shared_ptr<dmGantry::Device> found;
    wake_.DispatchUntil(
        [this, &found] {
            boost::unique_lock<boost::mutex> lock(lock_);
            for (const Entry& e : entries_)
                if (e.ready && !e.failed) {
                    found = e.device;
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

}  // namespace qxlink
