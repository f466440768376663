// A QX receiver spoken to over Strata: owns the receiver's parser, learns identity and model
// from the first Output Version, stamps its limits on every waypoint it creates and turns
// client operations into queued requests. Transport-free: HidDevice binds it to one HID
// interface, attaches the parser's writer and starts identification.
//
// Threads: client operations on the caller's thread (they queue and return); OnVersion and
// OnCommunicationFailure on the read-dispatch thread (the latter also on the write worker).
// The identification data is written once, before ReportReady, and read without a lock:
// clients create waypoints only after DeviceReady.
#ifndef QX_DEVICE_STRATA_DEVICE_H
#define QX_DEVICE_STRATA_DEVICE_H

#include <map>
#include <set>

#include "ReceiverModels.h"
#include "StrataParser.h"
#include "dmGantry/Device.h"

namespace dmGantry {

class StrataDevice : public Device, public DeviceCapabilities, public ProtocolListener {
public:
    StrataDevice();
    ~StrataDevice() override;

    StrataDevice(const StrataDevice&) = delete;
    StrataDevice& operator=(const StrataDevice&) = delete;

    // Device
    int32_t GetVendorId() const override;
    int32_t GetProductId() const override;
    DeviceCapabilities* GetCapabilities() override;
    // Throws dbc::invariant_error before identification and dbc::postcondition_error for a
    // receiver whose model could not be told.
    boost::shared_ptr<Waypoint> CreateWaypoint() override;
    void SendWaypoint(boost::shared_ptr<Waypoint> waypoint) override;
    void SendWaypoints(const std::vector<boost::shared_ptr<Waypoint> >& waypoints) override;
    void RequestAllWaypoints() override;
    void RequestWaypoint(const icu::UnicodeString& name) override;
    void IssueWaypointCommand(const icu::UnicodeString& name) override;
    void IssueWaypointCommand(boost::shared_ptr<Waypoint> waypoint) override;
    void IssueWaypointCommand() override;
    void RequestFile(const icu::UnicodeString& path) override;
    // Both throw dbc::precondition_error for a null observer.
    void AddTransferObserver(DeviceTransferObserver* observer) override;
    void RemoveTransferObserver(DeviceTransferObserver* observer) override;

    // DeviceCapabilities
    bool CanSendWaypoints() const override { return true; }
    bool CanReceiveWaypoints() const override { return true; }
    bool CanIssueWaypointCommands() const override { return true; }
    bool CanRequestFiles() const override { return true; }
    bool CanReportTransfers() const override { return true; }

    // ProtocolListener
    void OnVersion(const char* manufacturer, const char* modelName, const char* firmwareVersion,
                   const char* fourthIdentification, const char* serialNumber) override;
    void OnCommunicationFailure() override;
    // As CreateWaypoint, but without the cap on what can be sent: the receiver's whole limit.
    boost::shared_ptr<Waypoint> CreateReceivedWaypoint() override;

    // The transport side (HidDevice, tests) feeds and equips the parser through this.
    StrataParser& GetParser() { return parser_; }

protected:
    enum class Status { Ready, Failed };
    // The one place the manager's sink is called; does nothing and answers false while no sink
    // is set or the owning shared pointer is already gone. Exceptions from the sink reach the
    // caller.
    bool ReportStatus(Status status);

private:
    // Fills in the identification data from the first Output Version; later ones repeat it.
    boost::shared_ptr<Waypoint> MakeWaypoint(bool forSending);
    ReceiverFirmware Firmware() const;  // what Identify learnt
    void Identify(const char* manufacturer, const char* modelName, const char* firmwareVersion,
                  const char* serialNumber);

    StrataParser parser_;
    int32_t firmwareMajor_;
    int32_t firmwareMinor_;
    int32_t firmwareBuild_;
    bool identified_;     // the identification data is filled in
    bool readyReported_;  // and the manager has heard that the receiver is ready
    // Whether the parser knew at identification that the receiver takes Input Comment chunks.
    bool longCommentsSendable_;
};

}  // namespace dmGantry

#endif
