// One page's session with the receiver: the bridge's counterpart of a browser window's adapter
// object. It owns a worker thread on which its own DeviceInterface lives and on which the
// page's calls run one at a time, in the order they arrived; AttachDevice may take about five
// seconds and an add about twenty, so nothing here ever runs on the network thread.
//
// The worker is also the device manager's owner thread: between calls it runs the message loop,
// so device changes reach the manager, and a posted message wakes it for the next call. After
// each round of that loop the session tells the lease what it now has attached; once that is
// nothing, it unattaches and lets the lease go.
//
// Threads: the constructor, Submit, Stop, Busy and the destructor are called on the network
// thread or the reaper; Submit and Stop only queue and wake. The reply function runs on the
// worker and must not block. Stop drops the calls that have not started and lets the worker
// finish the one that runs, let go of the receiver and end on its own; the destructor stops the
// session and joins the worker, so call it once Ended, or where a wait of up to twenty seconds
// is harmless.
#ifndef QX_BRIDGE_SESSION_H
#define QX_BRIDGE_SESSION_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include <boost/chrono/duration.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "EndingSession.h"
#include "Protocol.h"

namespace qxplugin {
class DeviceInterface;
}

namespace qxbridge {

extern const char* const kReceiverInUseMessage;  // "The GPS receiver is in use by another page."
extern const char* const kBridgePluginVersion;

// Two pages never drive the receiver at once, nor have two device managers open it: a session
// holds the lease from its AttachDevice on, for as long as it has a receiver attached (until
// UnattachDevice, the receiver's removal or the session's end); another page's AttachDevice
// meanwhile queues kReceiverInUseMessage. An AttachDevice that finds no receiver lets go
// again. Thread-safe; GET /status reads it on the network thread.
class ReceiverLease {
public:
    struct State {
        bool held = false;              // a session is attaching or has a receiver attached
        bool receiverAttached = false;  // the holder has one attached
        std::string model;              // the attached receiver's model; empty when none
    };

    // True when free or already this session's. A holder that is ending (its page closed during
    // a transfer) is waited for, for up to `waitForEnding`: the page that reconnects gets the
    // receiver as soon as that transfer is over, not "in use".
    // A holder that has the receiver only to follow plug and unplug (see WatchOnly) is asked to
    // give way and waited for just as long; its Release then hands the lease straight to this
    // session. `page` names the session's page (its origin) for HolderPage.
    bool Acquire(uint64_t session, boost::chrono::milliseconds waitForEnding, const std::string& page = std::string());
    void Release(uint64_t session);  // only the holder's release counts
    // The holder holds the receiver only to watch it: another session's Acquire calls `giveWay`
    // (under the lease's lock: it must only flag and wake) and waits for the holder's Release.
    // Lasts until Drive or Release; only the holder's call counts.
    void WatchOnly(uint64_t session, std::function<void()> giveWay);
    // The holder starts to drive the receiver (a send, a read-back) and no longer gives way.
    // False when it does not hold the lease or another session already waits to take it over:
    // it must then let go as asked.
    bool Drive(uint64_t session);
    // The origin of the holder's page as its Acquire named it; empty when free or not named.
    std::string HolderPage() const;
    void Ending(uint64_t session);   // the holder's page has gone; it lets go once its call ends
    bool HeldBy(uint64_t session) const;
    // The holder's receiver now; a session that does not hold the lease changes nothing.
    void SetReceiver(uint64_t session, bool attached, const std::string& model);
    State Snapshot() const;

private:
    mutable boost::mutex mutex_;
    boost::condition_variable released_;
    uint64_t holder_ = 0;
    bool holderEnding_ = false;
    std::string holderPage_;
    std::function<void()> giveWay_;  // set while the holder only watches
    uint64_t handOverTo_ = 0;        // the session waiting for the watching holder's Release
    std::string handOverPage_;
    State state_;
};

class Session : public EndingSession {
public:
    using ReplyFunction = std::function<void(const std::string& json)>;

    // `page` is the page's origin, which the lease tells whoever waits for the receiver.
    Session(uint64_t sessionId, ReceiverLease& lease, ReplyFunction reply, std::string page = std::string());
    ~Session() override;

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // False, and nothing queued, when kMaxWaitingCalls calls already wait: a page that floods
    // the service with calls is told so instead of growing the queue without bound.
    bool Submit(const Call& call);
    static const size_t kMaxWaitingCalls = 1000;

    // The page has gone: no further call runs. Idempotent.
    void Stop() override;
    // Whether a call waits or runs.
    bool Busy() const;

private:
    void Run();
    void Wake();
    void Execute(qxplugin::DeviceInterface& device, const Call& call);
    void TakeDeviceMessages(qxplugin::DeviceInterface& device);
    void FollowReceiver(qxplugin::DeviceInterface& device);
    void ReleaseLease();

    const uint64_t id_;
    ReceiverLease& lease_;
    ReplyFunction reply_;
    const std::string page_;

    mutable boost::mutex mutex_;
    std::deque<Call> calls_;
    bool running_ = false;  // a call is being executed
    bool stopping_ = false;
    std::atomic<uintptr_t> wakeWindow_{0};

    // Worker only: the page's error queue. The DeviceInterface's own messages move here after
    // every call, so that the session's own sentences keep their place among them.
    struct PageMessage {
        std::string text;
        std::string kind;  // the plugin core's name for it, or the session's own
    };
    std::deque<PageMessage> errors_;
    bool holdsLease_ = false;  // worker only

    boost::thread worker_;
};

}  // namespace qxbridge

#endif
