// Transfer notifications. Observers are called on the receiver's read-dispatch thread, one
// notification at a time, under the receiver's observer-registry lock; arguments are valid only
// during the call. DeviceTransferEvent is a value class whose accessors clients compile.
#ifndef DMGANTRY_DEVICE_TRANSFER_H
#define DMGANTRY_DEVICE_TRANSFER_H

#include <cstdint>

#include <boost/shared_ptr.hpp>
#include <unicode/unistr.h>

#include "dmGantry/ContractErrors.h"
#include "dmGantry/Waypoint.h"

namespace dmGantry {

class DeviceTransferEvent {
public:
    enum Kind : int32_t { TransferError = 3, TransferComplete = 4 };

    DeviceTransferEvent(const icu::UnicodeString& serialNumber, int32_t kind, int32_t errorCode,
                        const icu::UnicodeString& errorInfo, int32_t completionStatus)
        : serialNumber_(serialNumber), kind_(kind), errorCode_(errorCode), errorInfo_(errorInfo),
          completionStatus_(completionStatus) {}
    virtual ~DeviceTransferEvent() = default;

    int32_t GetKind() const { return kind_; }
    const icu::UnicodeString& GetSerialNumber() const { return serialNumber_; }
    int32_t GetErrorCode() const { return errorCode_; }
    int32_t GetCompletionStatus() const { return completionStatus_; }
    const icu::UnicodeString& GetErrorInfo() const {
        if (kind_ != TransferError)
            throw dbc::precondition_error(
                "There is no ErrorInfo availble from this type of DeviceTransferEvent.");
        return errorInfo_;
    }

private:
    icu::UnicodeString serialNumber_;
    int32_t kind_;
    int32_t errorCode_;
    icu::UnicodeString errorInfo_;
    int32_t completionStatus_;
};

class DeviceTransferObserver {
public:
    virtual void OnTransferEvent(const DeviceTransferEvent& event) = 0;
    virtual void OnWaypointReceived(uint32_t position, uint32_t total,
                                    const icu::UnicodeString& serialNumber,
                                    const boost::shared_ptr<Waypoint>& waypoint) = 0;
    virtual void OnFileHeaderReceived(uint16_t firstFileNumber, uint16_t secondFileNumber,
                                      const icu::UnicodeString& serialNumber,
                                      const icu::UnicodeString& path, uint32_t fileSize) = 0;
    virtual ~DeviceTransferObserver() = default;
};

}  // namespace dmGantry

#endif
