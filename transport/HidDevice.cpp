#include "HidDevice.h"

#include <string>

#include "ByteString.h"
#include "dmGantry/ContractErrors.h"

namespace dmGantry {

namespace {

using UnicodeStrUtils::ToUtf8;

// The driver is asked for the most input buffers it grants, in steps of 64.
template <typename Handle>
void AskForInputBuffers(Handle& handle) {
    for (uint32_t count = 512; count >= 64; count -= 64)
        if (handle.SetNumInputBuffers(count)) return;
}

}  // namespace

HidDevice::HidDevice(platform::HidPlatform& platform) : platform_(platform) {}

HidDevice::~HidDevice() {
    // The writer goes first and for good: the parser gives up its copy, so releasing ours joins
    // the write worker and no write can reach the transport once it is being destroyed.
    GetParser().DetachWriter();
    writer_.reset();
    {
        boost::unique_lock<boost::mutex> guard(failureNoticeLock_);
        failureNoticeTarget_ = nullptr;
    }
    transport_.reset();
    readDispatch_.reset();
    devicePath_.remove();
}

void HidDevice::Open(const icu::UnicodeString& devicePath) {
    if (transport_)
        throw dbc::invariant_error("A QX series device that is already open cannot be opened again.");
    devicePath_ = devicePath;
    const std::string path = ToUtf8(devicePath);

    std::unique_ptr<platform::HidControl> control = platform_.OpenControl(path);
    if (!control)
        throw dbc::postcondition_error("A handle to an QX series device could not be created.");
    AskForInputBuffers(*control);

    std::unique_ptr<platform::HidStream> stream = platform_.OpenStream(path);
    if (!stream)
        throw dbc::postcondition_error("A handle to a QX series device stream could not be created.");
    AskForInputBuffers(*stream);

    std::string text;
    if (control->GetManufacturerString(text)) manufacturer_ = icu::UnicodeString::fromUTF8(text);
    if (control->GetProductString(text)) product_ = icu::UnicodeString::fromUTF8(text);
    if (control->GetSerialNumberString(text)) serialNumber_ = icu::UnicodeString::fromUTF8(text);

    uint16_t inputLength = 0;
    uint16_t outputLength = 0;
    switch (control->GetReportLengths(inputLength, outputLength)) {
    case platform::HidControl::CapsOk:
        break;
    case platform::HidControl::NoPreparsedData:
        throw dbc::postcondition_error("Failed to obtained preparsed HID data for a QX series device.");
    case platform::HidControl::CapsFailed:
        throw dbc::postcondition_error("Failed to obtain the QX series device capabilities.");
    }
    // A packet starts with its marker and count bytes; a report that holds no more than those
    // could never carry a frame, so it is as unusable as no report at all.
    if (outputLength <= 1 + 2)
        throw dbc::postcondition_error("Unexpected output report byte length for a QX series device.");
    const uint32_t packetSize = outputLength - 1u;

    // Built into locals so that a failure part way unwinds in teardown order (writer, transport,
    // read dispatch queue); the members take them only once everything stands.
    std::unique_ptr<QueuedReadDelegate> readDispatch(new QueuedReadDelegate(&GetParser()));
    std::unique_ptr<HidThread> transport(
        new HidThread(std::move(stream), inputLength, outputLength, readDispatch.get()));
    boost::shared_ptr<QueuedWriter> writer(new QueuedWriter(transport.get()));
    GetParser().AttachWriter(writer, packetSize);

    readDispatch_ = std::move(readDispatch);
    transport_ = std::move(transport);
    writer_ = writer;
    {
        boost::unique_lock<boost::mutex> guard(failureNoticeLock_);
        failureNoticeTarget_ = transport_.get();
    }
    // The control handle is closed here, on success and on every failure above alike.
}

bool HidDevice::IsPresent() {
    if (devicePath_.isEmpty()) return false;
    const bool present = platform_.Probe(ToUtf8(devicePath_));
    if (!present) NoticeFailureReported();
    return present;
}

void HidDevice::OnCommunicationFailure() {
    // Before the report: once it has been made this object may already be on its way out.
    NoticeFailureReported();
    StrataDevice::OnCommunicationFailure();
}

void HidDevice::NoticeFailureReported() {
    boost::unique_lock<boost::mutex> guard(failureNoticeLock_);
    if (failureNoticeTarget_) failureNoticeTarget_->NoticeFailureReported();
}

void HidDevice::Start() { GetParser().SendVersionRequest(); }

boost::thread::id HidDevice::GetDispatchThreadId() const {
    return readDispatch_ ? readDispatch_->GetDispatchThreadId() : boost::thread::id();
}

}  // namespace dmGantry
