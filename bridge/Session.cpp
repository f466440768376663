#include "Session.h"

#include <memory>

#include "ByteString.h"
#include "DeviceInterface.h"
#include "WakeWindow.h"

namespace qxbridge {

const char* const kReceiverInUseMessage = "The GPS receiver is in use by another page.";
const char* const kBridgePluginVersion = "1.0, qxlinkd, Build 135821";

namespace platform = dmGantry::platform;

namespace {

// An add runs for at most about twenty seconds, and five more to learn whether a receiver that
// timed out still answers: a page that reconnects waits that long for its old session's add.
const boost::chrono::milliseconds kWaitForEndingHolder(26000);


using UnicodeStrUtils::ToUtf8;

icu::UnicodeString Unicode(const std::string& text) { return icu::UnicodeString::fromUTF8(text); }

}  // namespace

bool ReceiverLease::Acquire(uint64_t session, boost::chrono::milliseconds waitForEnding, const std::string& page) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    if (holder_ != 0 && holder_ != session && giveWay_ && handOverTo_ == 0) {
        handOverTo_ = session;
        handOverPage_ = page;
        giveWay_();
        released_.wait_for(lock, waitForEnding, [&] { return holder_ == session || handOverTo_ != session; });
        if (handOverTo_ == session) {  // the watcher did not let go in time
            handOverTo_ = 0;
            handOverPage_.clear();
        }
        return holder_ == session;
    }
    if (holder_ != 0 && holder_ != session && holderEnding_)
        released_.wait_for(lock, waitForEnding, [&] { return holder_ == 0 || holder_ == session || !holderEnding_; });
    if (holder_ != 0 && holder_ != session) return false;
    if (holder_ == 0) {
        state_ = State();
        state_.held = true;
        holderPage_ = page;
    }
    holder_ = session;
    return true;
}

void ReceiverLease::Release(uint64_t session) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (holder_ != session) return;
    holder_ = handOverTo_;
    holderPage_ = handOverPage_;
    handOverTo_ = 0;
    handOverPage_.clear();
    holderEnding_ = false;
    giveWay_ = nullptr;
    state_ = State();
    state_.held = holder_ != 0;
    released_.notify_all();
}

void ReceiverLease::WatchOnly(uint64_t session, std::function<void()> giveWay) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (holder_ == session) giveWay_ = std::move(giveWay);
}

bool ReceiverLease::Drive(uint64_t session) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (holder_ != session || handOverTo_ != 0) return false;
    giveWay_ = nullptr;
    return true;
}

std::string ReceiverLease::HolderPage() const {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return holderPage_;
}

void ReceiverLease::Ending(uint64_t session) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (holder_ == session) holderEnding_ = true;
}

bool ReceiverLease::HeldBy(uint64_t session) const {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return holder_ == session;
}

void ReceiverLease::SetReceiver(uint64_t session, bool attached, const std::string& model) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (holder_ != session) return;
    state_.receiverAttached = attached;
    state_.model = attached ? model : std::string();
}

ReceiverLease::State ReceiverLease::Snapshot() const {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return state_;
}

Session::Session(uint64_t sessionId, ReceiverLease& lease, ReplyFunction reply, std::string page)
    : id_(sessionId), lease_(lease), reply_(std::move(reply)), page_(std::move(page)), worker_([this] { Run(); }) {}

Session::~Session() {
    Stop();
    worker_.join();
}

void Session::Stop() {
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        calls_.clear();
    }
    lease_.Ending(id_);
    Wake();
}

bool Session::Busy() const {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return running_ || !calls_.empty();
}

void Session::Wake() {
    // Before the worker has its window it has not yet looked at the queue, so it finds the call.
    platform::WakeWindow::Wake(wakeWindow_.load());
}

bool Session::Submit(const Call& call) {
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        if (stopping_ || calls_.size() >= kMaxWaitingCalls) return false;
        calls_.push_back(call);
    }
    Wake();
    return true;
}

void Session::Run() {
    // Owned through a pointer so that the window is gone before the session says it has ended.
    auto wake = std::make_unique<const platform::WakeWindow>();
    wakeWindow_.store(wake->Handle());

    {
        qxplugin::DeviceInterface device;
        // A receiver that fails between calls (its connection gone, though not unplugged) is let
        // go at once, as an unplugged one is, rather than at the next message.
        device.SetReceiverFailureListener([this] { Wake(); });
        for (;;) {
            Call call;
            bool haveCall = false;
            {
                boost::lock_guard<boost::mutex> lock(mutex_);
                if (stopping_) break;
                if (!calls_.empty()) {
                    call = calls_.front();
                    calls_.pop_front();
                    haveCall = running_ = true;
                }
            }
            if (haveCall) {
                Execute(device, call);
                boost::lock_guard<boost::mutex> lock(mutex_);
                running_ = false;
                continue;
            }
            wake->DispatchOnce(boost::chrono::milliseconds(60000));
            // The round may have delivered the attached receiver's removal.
            FollowReceiver(device);
        }
        // Destroyed here, on the thread that created its device manager and window.
        device.UnattachDevice();
        ReleaseLease();
    }
    wakeWindow_.store(0);
    wake.reset();
    AnnounceEnded();
}

void Session::TakeDeviceMessages(qxplugin::DeviceInterface& device) {
    for (int count = device.GetErrorCount(); count > 0; --count) {
        const std::string kind = qxplugin::FailureKindName(device.PeekNextErrorKind());
        errors_.push_back(PageMessage{ToUtf8(device.GetNextError()), kind});
    }
}

void Session::ReleaseLease() {
    holdsLease_ = false;
    lease_.Release(id_);
}

void Session::FollowReceiver(qxplugin::DeviceInterface& device) {
    if (!holdsLease_) return;
    if (device.IsReceiverAttached() && !device.HasReceiverFailed()) {
        lease_.SetReceiver(id_, true, ToUtf8(device.GetDeviceModel()));
        return;
    }
    // No receiver, because the attach found none, or it was unplugged or failed (a failed one
    // stays refused until the next attach, so it is as good as gone). The device manager would
    // go on watching and open the next receiver plugged in, even while another page has it
    // attached: so it goes with the lease, and this page's calls find it not attached, as
    // before any AttachDevice, until it attaches again.
    device.UnattachDevice();
    ReleaseLease();
}

void Session::Execute(qxplugin::DeviceInterface& device, const Call& call) {
    const CallArguments& a = call.arguments;
    switch (call.method) {
    case Method::GetPluginVersion:
        reply_(ResultReply(call.id, std::string(kBridgePluginVersion)));
        return;
    case Method::GetErrorCount:
        TakeDeviceMessages(device);
        reply_(ResultReply(call.id, static_cast<int>(errors_.size())));
        return;
    case Method::GetNextError: {
        TakeDeviceMessages(device);
        PageMessage message;
        if (!errors_.empty()) {
            message = errors_.front();
            errors_.pop_front();
        }
        reply_(ErrorMessageReply(call.id, message.text, message.kind));
        return;
    }
    case Method::AttachDevice:
        if (lease_.Acquire(id_, kWaitForEndingHolder, page_)) {
            holdsLease_ = true;
            lease_.SetReceiver(id_, false, std::string());  // a second attach starts afresh too
            device.AttachDevice();
            TakeDeviceMessages(device);
            FollowReceiver(device);
        } else {
            errors_.push_back(PageMessage{kReceiverInUseMessage, "receiverInUse"});
        }
        reply_(EmptyReply(call.id));
        return;
    case Method::UnattachDevice:
        device.UnattachDevice();
        TakeDeviceMessages(device);
        ReleaseLease();
        reply_(EmptyReply(call.id));
        return;
    case Method::GetDeviceModel:
        reply_(ResultReply(call.id, ToUtf8(device.GetDeviceModel())));
        return;
    case Method::AddWaypoint:
    case Method::AddGeocache: {
        reply_(ItemStartedEvent(call.id, call.method, a.label));
        size_t before = errors_.size();
        bool succeeded =
            call.method == Method::AddWaypoint
                ? device.AddWaypoint(a.latitude, a.longitude, Unicode(a.label), Unicode(a.body), a.found)
                : device.AddGeocache(Unicode(a.id), Unicode(a.label), a.latitude, a.longitude, Unicode(a.type),
                                     Unicode(a.header), Unicode(a.body), Unicode(a.footer), a.found);
        TakeDeviceMessages(device);
        const PageMessage message = errors_.size() > before ? errors_[before] : PageMessage();
        reply_(ItemFinishedEvent(call.id, call.method, a.label, succeeded, message.text, message.kind));
        reply_(EmptyReply(call.id));
        return;
    }
    }
}

}  // namespace qxbridge
