#include "StrataDevice.h"

#include <cstring>

#include "ByteString.h"
#include "FirmwareVersion.h"
#include "ReceiverIds.h"
#include "ReceiverModels.h"
#include "StrataWaypoint.h"
#include "dmGantry/ContractErrors.h"

namespace dmGantry {

namespace {

const char kNullObserver[] = "A QX Series device was given a NULL DeviceTransferObserver for adding.";

icu::UnicodeString Invariant(const char* text) {
    return UnicodeStrUtils::DecodeInvariant(text, std::strlen(text));
}

}  // namespace

StrataDevice::StrataDevice()
    : parser_(this), firmwareMajor_(0), firmwareMinor_(0), firmwareBuild_(0), identified_(false),
      readyReported_(false), longCommentsSendable_(false) {}

StrataDevice::~StrataDevice() = default;

int32_t StrataDevice::GetVendorId() const { return ReceiverVendorId; }
int32_t StrataDevice::GetProductId() const { return ReceiverProductId; }
DeviceCapabilities* StrataDevice::GetCapabilities() { return this; }

void StrataDevice::OnVersion(const char* manufacturer, const char* modelName,
                             const char* firmwareVersion, const char* /*fourthIdentification*/,
                             const char* serialNumber) {
    // A Start on an identified receiver asks whether it still answers; the answer is counted
    // and changes nothing else: the manager hears that a receiver is ready once.
    if (!readyReported_) {
        if (!identified_) Identify(manufacturer, modelName, firmwareVersion, serialNumber);
        // Every open handle of a receiver hears every report, so an answer to another handle's
        // request can arrive before the manager has given this object its sink. Only a report
        // that reached a sink counts; otherwise (and when the sink threw) the next Output
        // Version tries again.
        readyReported_ = ReportStatus(Status::Ready);
    }
    NoteIdentificationAnswer();
}

void StrataDevice::Identify(const char* manufacturer, const char* modelName,
                            const char* firmwareVersion, const char* serialNumber) {
    manufacturer_ = Invariant(manufacturer);
    modelName_ = Invariant(modelName);
    serialNumber_ = Invariant(serialNumber);
    firmwareVersion_ = Invariant(firmwareVersion);

    strata::FirmwareVersion version = strata::ParseFirmwareVersion(firmwareVersion);
    firmwareMajor_ = version.major;
    firmwareMinor_ = version.minor;
    firmwareBuild_ = version.build;
    longCommentsSendable_ = parser_.HasCommentContinuation();
    modelCode_ = ReceiverModelCode(Firmware());
    identified_ = true;
}

void StrataDevice::OnCommunicationFailure() { ReportStatus(Status::Failed); }

bool StrataDevice::ReportStatus(Status status) {
    DeviceStatusSink* sink = StatusSink();
    if (!sink) return false;
    boost::shared_ptr<Device> self = self_.lock();
    if (!self) return false;
    if (status == Status::Ready)
        sink->ReportReady(self);
    else
        sink->ReportFailed(self);
    return true;
}

ReceiverFirmware StrataDevice::Firmware() const {
    ReceiverFirmware firmware;
    firmware.major = firmwareMajor_;
    firmware.minor = firmwareMinor_;
    firmware.build = firmwareBuild_;
    firmware.commentContinuation = longCommentsSendable_;
    return firmware;
}

boost::shared_ptr<Waypoint> StrataDevice::CreateWaypoint() { return MakeWaypoint(true); }

boost::shared_ptr<Waypoint> StrataDevice::CreateReceivedWaypoint() { return MakeWaypoint(false); }

boost::shared_ptr<Waypoint> StrataDevice::MakeWaypoint(bool forSending) {
    if (modelCode_ == 0)
        throw dbc::invariant_error(
            "A waypoint cannot be created until after the device has been fully initialized.");
    const std::optional<WaypointLimitSettings> limits = ReceiverLimits(Firmware(), forSending);
    if (!limits)
        throw dbc::postcondition_error(
            "The Vantrel QX Series GPS device was unable to discover its model during initialization.");
    boost::shared_ptr<StrataWaypoint> waypoint(new StrataWaypoint());
    waypoint->Configure(*limits);
    return waypoint;
}

void StrataDevice::SendWaypoint(boost::shared_ptr<Waypoint> waypoint) {
    SendWaypoints(std::vector<boost::shared_ptr<Waypoint> >(1, waypoint));
}

void StrataDevice::SendWaypoints(const std::vector<boost::shared_ptr<Waypoint> >& waypoints) {
    parser_.SendWaypointList(waypoints);
}

void StrataDevice::RequestAllWaypoints() { parser_.SendWaypointRequest(); }

void StrataDevice::RequestWaypoint(const icu::UnicodeString& name) {
    parser_.SendWaypointRequest(name);
}

void StrataDevice::IssueWaypointCommand(const icu::UnicodeString& name) {
    parser_.SendNamedWaypointCommand(name);
}

void StrataDevice::IssueWaypointCommand(boost::shared_ptr<Waypoint> waypoint) {
    if (!waypoint)
        throw dbc::precondition_error("A waypoint command cannot be issued for a NULL waypoint.");
    parser_.SendNamedWaypointCommand(waypoint->GetLabel());
}

void StrataDevice::IssueWaypointCommand() { parser_.SendNamedWaypointCommand(icu::UnicodeString()); }

void StrataDevice::RequestFile(const icu::UnicodeString& path) { parser_.SendFileRequest(path); }

void StrataDevice::AddTransferObserver(DeviceTransferObserver* observer) {
    if (!observer) throw dbc::precondition_error(kNullObserver);
    parser_.AddTransferObserver(observer);
}

void StrataDevice::RemoveTransferObserver(DeviceTransferObserver* observer) {
    if (!observer) throw dbc::precondition_error(kNullObserver);
    parser_.RemoveTransferObserver(observer);
}

}  // namespace dmGantry
