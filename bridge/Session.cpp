#include "Session.h"

#include "DeviceInterface.h"
#include "MessageWindows.h"

namespace qxbridge {

const char* const kReceiverInUseMessage = "The GPS receiver is in use by another page.";
const char* const kBridgePluginVersion = "1.0, qxlinkd, Build 135821";

namespace platform = dmGantry::platform;

namespace {

const char kWakeClass[] = "QXBridgeSessionWake";
constexpr uint32_t kWakeMessage = 0x0400;  // the first message number free for applications

platform::MessageResult WakeProcedure(platform::WindowHandle window, uint32_t message, platform::MessageParam w,
                                      platform::MessageParam l) {
    return platform::DefWindowProcedure(window, message, w, l);
}

std::string Utf8(const icu::UnicodeString& text) {
    std::string out;
    return text.toUTF8String(out);
}

icu::UnicodeString Unicode(const std::string& text) { return icu::UnicodeString::fromUTF8(text); }

}  // namespace

bool ReceiverLease::Acquire(uint64_t session) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (holder_ != 0 && holder_ != session) return false;
    if (holder_ == 0) {
        state_ = State();
        state_.held = true;
    }
    holder_ = session;
    return true;
}

void ReceiverLease::Release(uint64_t session) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (holder_ != session) return;
    holder_ = 0;
    state_ = State();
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

Session::Session(uint64_t sessionId, ReceiverLease& lease, ReplyFunction reply)
    : id_(sessionId), lease_(lease), reply_(std::move(reply)), worker_([this] { Run(); }) {}

Session::~Session() {
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        stopping_ = true;
        calls_.clear();
    }
    if (uintptr_t window = wakeWindow_.load()) platform::PostWindowMessage(window, kWakeMessage, 0, 0);
    worker_.join();
}

bool Session::Submit(const Call& call) {
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        if (stopping_ || calls_.size() >= kMaxWaitingCalls) return false;
        calls_.push_back(call);
    }
    // Before the worker has its window it has not yet looked at the queue, so it finds the call.
    if (uintptr_t window = wakeWindow_.load()) platform::PostWindowMessage(window, kWakeMessage, 0, 0);
    return true;
}

void Session::Run() {
    platform::WindowClass windowClass;
    windowClass.name = kWakeClass;
    windowClass.procedure = WakeProcedure;
    platform::RegisterWindowClass(windowClass);  // a second session finds it registered: fine
    platform::WindowHandle window = platform::CreateWindowOfClass(kWakeClass, "", 0, platform::HWND_MESSAGE);
    wakeWindow_.store(window);

    {
        qxplugin::DeviceInterface device;
        for (;;) {
            Call call;
            bool haveCall = false;
            {
                boost::lock_guard<boost::mutex> lock(mutex_);
                if (stopping_) break;
                if (!calls_.empty()) {
                    call = calls_.front();
                    calls_.pop_front();
                    haveCall = true;
                }
            }
            if (haveCall) {
                Execute(device, call);
                continue;
            }
            // Without a window nothing could wake the wait early; the bound keeps calls moving.
            platform::DispatchMessages(boost::chrono::milliseconds(window ? 60000 : 100));
            // The round may have delivered the attached receiver's removal.
            FollowReceiver(device);
        }
        // Destroyed here, on the thread that created its device manager and window.
        device.UnattachDevice();
        ReleaseLease();
    }
    wakeWindow_.store(0);
    if (window) platform::DestroyWindow(window);
}

void Session::TakeDeviceMessages(qxplugin::DeviceInterface& device) {
    for (int count = device.GetErrorCount(); count > 0; --count) errors_.push_back(Utf8(device.GetNextError()));
}

void Session::ReleaseLease() {
    holdsLease_ = false;
    lease_.Release(id_);
}

void Session::FollowReceiver(qxplugin::DeviceInterface& device) {
    if (!holdsLease_) return;
    if (device.IsReceiverAttached()) {
        lease_.SetReceiver(id_, true, Utf8(device.GetDeviceModel()));
        return;
    }
    // No receiver, because the attach found none or it was unplugged. The device manager would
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
        std::string message;
        if (!errors_.empty()) {
            message = errors_.front();
            errors_.pop_front();
        }
        reply_(ResultReply(call.id, message));
        return;
    }
    case Method::AttachDevice:
        if (lease_.Acquire(id_)) {
            holdsLease_ = true;
            lease_.SetReceiver(id_, false, std::string());  // a second attach starts afresh too
            device.AttachDevice();
            TakeDeviceMessages(device);
            FollowReceiver(device);
        } else {
            errors_.push_back(kReceiverInUseMessage);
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
        reply_(ResultReply(call.id, Utf8(device.GetDeviceModel())));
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
        std::string message = errors_.size() > before ? errors_[before] : std::string();
        reply_(ItemFinishedEvent(call.id, call.method, a.label, succeeded, message));
        reply_(EmptyReply(call.id));
        return;
    }
    }
}

}  // namespace qxbridge
