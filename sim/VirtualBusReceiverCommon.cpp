// What the simulated receiver does the same on both forms of the virtual bus: its description,
// the answers to hellos and BUFFERS requests, the hand-over of reports to and from the firmware,
// and the unplug bookkeeping. VirtualBusReceiver.cpp (Unix-domain) and VirtualBusReceiverTcp.cpp
// (loopback TCP) keep the sockets, the framing and the I/O thread's wait.
#include "VirtualBusReceiver.h"

#include <string>

#include "FormattedMessage.h"

namespace sim {

namespace {

const char kHelloPrefix[] = "QXVBUS/1 ";

// The strings of a description line end at the line break, so one may not carry one.
std::string OneLine(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c == '\n' || c == '\r') c = ' ';
    return out;
}

// Strips line ends and zero bytes from the end only, so a client may send "QXVBUS/1 PROBE" bare,
// with a line break or with its terminating zero.
std::string TrimLine(const char* data, size_t length) {
    std::string text(data, length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '\0')) text.pop_back();
    return text;
}

}  // namespace

HidStrings HidStrings::FromIdentity(const Identity& identity) {
    HidStrings s;
    s.manufacturer = identity.manufacturer;
    s.product = identity.modelName;
    s.serial = identity.serial;
    return s;
}

// The ids are padded to four uppercase hex digits: an id of 0x12 would appear as 0012.
std::string InstanceIdFor(const std::string& name) {
    return dmGantry::FormatText("HID\\VID_%04X&PID_%04X\\%s", static_cast<unsigned>(QX_RECEIVER_VENDOR_ID),
                                   static_cast<unsigned>(QX_RECEIVER_PRODUCT_ID), name.c_str());
}

void VirtualBusReceiver::BuildDescription(const Config& config, const BusOptions& options) {
    // Strings given in the options replace the identity's as a set: one left unset there is
    // omitted, not filled in from the identity.
    HidStrings strings = options.strings ? *options.strings : HidStrings::FromIdentity(config.identity);
    // Complete before StartServing starts the I/O thread, which is why HandleMessage and
    // Description read it without a lock.
    description_ = "QXVBUS/1 OK\ninstance=" + instanceId_ + "\ninput=" + std::to_string(inputLength_) +
                   "\noutput=" + std::to_string(outputLength_) + "\n";
    if (strings.manufacturer) description_ += "manufacturer=" + OneLine(*strings.manufacturer) + "\n";
    if (strings.product) description_ += "product=" + OneLine(*strings.product) + "\n";
    if (strings.serial) description_ += "serial=" + OneLine(*strings.serial) + "\n";
}

// The firmware is built before the thread because Run passes messages to it. Reports it makes in
// between wait in outgoing_, and their wake stays pending until the loop begins.
void VirtualBusReceiver::StartServing(const Config& config) {
    firmware_.reset(new Firmware(
        config, [this](const uint8_t* report, size_t length) { OnFirmwareReport(report, length); },
        [this] { OnFirmwareUnplug(); }));
    io_ = boost::thread([this] { Run(); });
}

std::string VirtualBusReceiver::Description() const { return description_; }

void VirtualBusReceiver::SetAcceptBuffers(bool accept) { acceptBuffers_ = accept; }

// Copies the report into the queue, so the caller's buffer is needed only during the call. Reports
// after an unplug request are dropped, since the loop no longer takes them.
void VirtualBusReceiver::OnFirmwareReport(const uint8_t* report, size_t length) {
    {
        boost::unique_lock<boost::mutex> lock(mutex_);
        if (unplugRequested_ || unplugged_) return;
        outgoing_.emplace_back(report, report + length);
    }
    Wake();
}

// Only asks for the unplug and does not join: the I/O thread leaves its loop and does the closing.
void VirtualBusReceiver::OnFirmwareUnplug() {
    {
        boost::unique_lock<boost::mutex> lock(mutex_);
        unplugRequested_ = true;
    }
    Wake();
}

void VirtualBusReceiver::Unplug() {
    bool onIoThread;
    {
        boost::unique_lock<boost::mutex> lock(mutex_);
        unplugRequested_ = true;
        // Compared under mutex_, because MarkIoThread stores the id under it from the other
        // thread.
        onIoThread = ioThreadId_ == boost::this_thread::get_id();
    }
    Wake();
    if (onIoThread) return;  // from the unplug callback: the loop has already ended
    // Callers racing here queue up: the first joins the thread, and the others then find it no
    // longer joinable. All return after the I/O thread has ended.
    boost::unique_lock<boost::mutex> join(joinMutex_);
    if (io_.joinable()) io_.join();
}

bool VirtualBusReceiver::IsPlugged() const {
    boost::unique_lock<boost::mutex> lock(mutex_);
    return !unplugged_;
}

bool VirtualBusReceiver::WaitUntilUnplugged(boost::chrono::milliseconds timeout) const {
    boost::unique_lock<boost::mutex> lock(mutex_);
    // One fixed deadline for the whole wait, so a spurious wake-up does not start the time-out
    // afresh.
    auto deadline = boost::chrono::steady_clock::now() + timeout;
    while (!unplugged_) {
        // The flag is read again on time-out, as the unplug may have happened just as the time ran
        // out.
        if (unpluggedChanged_.wait_until(lock, deadline) == boost::cv_status::timeout) return unplugged_;
    }
    return true;
}

void VirtualBusReceiver::MarkIoThread() {
    boost::unique_lock<boost::mutex> lock(mutex_);
    ioThreadId_ = boost::this_thread::get_id();
}

// Swaps the queue out, which keeps the lock short; reports must come in empty, or its contents
// would land in outgoing_. After an unplug request, reports still queued are not delivered.
bool VirtualBusReceiver::TakeOutgoing(std::deque<std::vector<uint8_t> >& reports) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    if (unplugRequested_) return false;
    reports.swap(outgoing_);
    return true;
}

// The first message fixes the connection's kind; later ones are read according to it, so changing
// roles takes a new connection.
bool VirtualBusReceiver::HandleMessage(ConnectionKind& kind, const uint8_t* message, size_t length,
                                       std::vector<uint8_t>& reply) {
    reply.clear();
    const char* text = reinterpret_cast<const char*>(message);
    switch (kind) {
    case ConnectionKind::AwaitingHello: {
        std::string hello = TrimLine(text, length);
        if (hello == "QXVBUS/1 CONTROL") kind = ConnectionKind::Control;
        else if (hello == "QXVBUS/1 STREAM") kind = ConnectionKind::Stream;
        else if (hello == "QXVBUS/1 PROBE") kind = ConnectionKind::Probe;
        else return false;  // not a bus client
        // Done before the reply is queued, so the link is already reset when the client sees its
        // hello answered. The firmware is shared, so this happens even if other streams are open.
        if (kind == ConnectionKind::Stream) firmware_->ResetLink();
        reply.assign(description_.begin(), description_.end());
        break;
    }
    case ConnectionKind::Control: {
        std::string line = TrimLine(text, length);
        std::string prefix = std::string(kHelloPrefix) + "BUFFERS ";
        // "QXVBUS/1 BUFFERS 64" is valid; a missing number or "-1" is not. The number's size is
        // not looked at, and a refusal leaves the connection open.
        bool valid = line.compare(0, prefix.size(), prefix) == 0 && line.size() > prefix.size() &&
                     line.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
        std::string answer = valid && acceptBuffers_ ? "QXVBUS/1 OK" : "QXVBUS/1 REFUSED";
        reply.assign(answer.begin(), answer.end());
        break;
    }
    case ConnectionKind::Stream:
        firmware_->TakeOutputReport(message, length);
        break;
    case ConnectionKind::Probe:
        break;  // the host only wanted to know we are here
    }
    return true;
}

// The flag is set before the callback, which therefore sees IsPlugged return false. The callback
// runs outside the lock, because a call to Unplug or IsPlugged from it takes mutex_ again.
void VirtualBusReceiver::FinishUnplug() {
    {
        boost::unique_lock<boost::mutex> lock(mutex_);
        unplugged_ = true;
        outgoing_.clear();
    }
    unpluggedChanged_.notify_all();
    if (onUnplugged_) onUnplugged_();
}

}  // namespace sim
