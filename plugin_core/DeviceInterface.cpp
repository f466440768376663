#include "DeviceInterface.h"

#include <exception>
#include <memory>

#include <boost/chrono/duration.hpp>
#include <unicode/fmtable.h>
#include <unicode/msgfmt.h>

#include "DeviceLibrary.h"
#include "PluginDeviceObserver.h"
#include "PluginTransferObserver.h"

namespace qxplugin {

namespace {

const char* const kCouldNotCreateManager = "Could not create a device manager.";
const char* const kNoLabel = "No label specified for {0}.";
const char* const kCouldNotMonitor = "Could not monitor waypoint transfer status.";
const char* const kTimedOut = "The {0} transfer has timed out. Please try again.";
const char* const kErrorSending =
    "Error sending {0} to device. Please try again. Click the Help button to view "
    "troubleshooting tips.";

icu::UnicodeString Formatted(const char* pattern, const icu::UnicodeString& word) {
    UErrorCode status = U_ZERO_ERROR;
    icu::MessageFormat format(icu::UnicodeString(pattern), status);
    icu::Formattable argument(word);
    icu::UnicodeString message;
    icu::FieldPosition position;
    format.format(&argument, 1, message, position, status);
    return message;
}

// How long AttachDevice waits for a receiver to identify itself: ten polls of 500 ms, but
// woken by the receiver's DeviceReady rather than sleeping out each poll.
const boost::chrono::milliseconds kAttachWait(10 * 500);
// A receiver's twelve Version Requests, 250 ms apart, are spent after this; one that has not
// answered by then gets one more round within the attach wait.
const boost::chrono::milliseconds kIdentificationRound(3000);

// Removes the transfer observer however the add operation ends; the observer lives only as
// long as that call.
class TransferObserverRegistration {
public:
    TransferObserverRegistration(dmGantry::Device& device,
                                 dmGantry::DeviceTransferObserver& observer)
        : device_(device), observer_(observer) {
        device_.AddTransferObserver(&observer_);
    }
    ~TransferObserverRegistration() {
        try {
            device_.RemoveTransferObserver(&observer_);
        } catch (const std::exception&) {
        }
    }
    TransferObserverRegistration(const TransferObserverRegistration&) = delete;
    TransferObserverRegistration& operator=(const TransferObserverRegistration&) = delete;

private:
    dmGantry::Device& device_;
    dmGantry::DeviceTransferObserver& observer_;
};

}  // namespace

DeviceInterface::DeviceInterface()
    : observer_(new PluginDeviceObserver(&transactionStateManager_)),
      cacheTypes_(MakeCacheTypeTable()) {}

DeviceInterface::~DeviceInterface() {
    if (deviceManager_) {
        try {
            deviceManager_->RemoveObserver(observer_.get());
            deviceManager_->StopMonitoring();
        } catch (const std::exception&) {
            // Nothing can be reported from here; the manager's release still tears it down.
        }
    }
}

void DeviceInterface::QueueMessage(const icu::UnicodeString& message) {
    AppendError(FailureKind::Other, message);
}

void DeviceInterface::AppendError(FailureKind kind, const icu::UnicodeString& message) {
    errorQueue_.push_back(QueuedError{message, kind});
}

void DeviceInterface::AppendError(FailureKind kind, const char* message) {
    errorQueue_.push_back(QueuedError{icu::UnicodeString(message), kind});
}

void DeviceInterface::AppendFormattedError(FailureKind kind, const char* pattern,
                                           const icu::UnicodeString& word) {
    errorQueue_.push_back(QueuedError{Formatted(pattern, word), kind});
}

icu::UnicodeString DeviceInterface::NoLabelSentence(const icu::UnicodeString& word) {
    return Formatted(kNoLabel, word);
}

int DeviceInterface::GetErrorCount() const { return static_cast<int>(errorQueue_.size()); }

icu::UnicodeString DeviceInterface::GetNextError() {
    if (errorQueue_.empty()) return icu::UnicodeString();
    icu::UnicodeString message = errorQueue_.front().message;
    errorQueue_.pop_front();
    return message;
}

icu::UnicodeString DeviceInterface::PeekNextError() const {
    return errorQueue_.empty() ? icu::UnicodeString() : errorQueue_.front().message;
}

FailureKind DeviceInterface::PeekNextErrorKind() const {
    return errorQueue_.empty() ? FailureKind::None : errorQueue_.front().kind;
}

void DeviceInterface::ReleaseDeviceManager() {
    if (!deviceManager_) return;
    // The manager goes even if it cannot be stopped cleanly; its release tears it down.
    try {
        if (observer_) deviceManager_->RemoveObserver(observer_.get());
        deviceManager_->StopMonitoring();
    } catch (const std::exception&) {
    }
    deviceManager_.reset();
}

void DeviceInterface::AttachDevice() {
    if (!observer_) return;
    observer_->ClearDevice();
    ReleaseDeviceManager();
    transactionStateManager_.Reset();
    unconfirmed_.reset();

    DeviceLibrary* library = GetDeviceLibrary();
    try {
        if (library) deviceManager_ = library->CreateDeviceManager(observer_.get());
        if (!deviceManager_) {
            AppendError(FailureKind::NoDeviceManager, kCouldNotCreateManager);
            return;
        }
        deviceManager_->StartMonitoring();
    } catch (const std::exception&) {
        ReleaseDeviceManager();
        AppendError(FailureKind::NoDeviceManager, kCouldNotCreateManager);
        return;
    }

    // The receivers present were opened by StartMonitoring and are identifying themselves on
    // their own threads; DeviceReady attaches one.
    if (observer_->WaitForDevice(kIdentificationRound)) return;
    // One that was slow to wake has let its Version Requests go unanswered and would never be
    // identified: it gets a new round, which ends this wait or attaches it later.
    for (const boost::shared_ptr<dmGantry::Device>& receiver : observer_->UnidentifiedReceivers()) {
        try {
            receiver->Start();
        } catch (const std::exception&) {
        }
    }
    if (!observer_->WaitForDevice(kAttachWait - kIdentificationRound))
        AppendError(FailureKind::NoDeviceFound, kNoDeviceFoundMessage);
}

bool DeviceInterface::StillAnswers(const boost::shared_ptr<dmGantry::Device>& device) {
    // A Version Request: every receiver answers it, whatever else it is busy with.
    const uint64_t seen = device->GetIdentificationAnswers();
    try {
        device->Start();
    } catch (const std::exception&) {
        return false;
    }
    return device->WaitForIdentificationAnswer(seen, kAttachWait);
}

void DeviceInterface::UnattachDevice() {
    unconfirmed_.reset();
    if (observer_) observer_->ClearDevice();
    ReleaseDeviceManager();
}

icu::UnicodeString DeviceInterface::GetDeviceModel() const {
    if (!observer_) return icu::UnicodeString();
    try {
        return observer_->GetDeviceModel();
    } catch (const std::exception&) {
        return icu::UnicodeString();
    }
}

bool DeviceInterface::IsReceiverAttached() const { return observer_ && observer_->HasDevice(); }

bool DeviceInterface::HasReceiverFailed() const {
    if (!observer_) return false;
    boost::shared_ptr<dmGantry::Device> device = observer_->CurrentDevice();
    return device && transactionStateManager_.HasFailed(device);
}

void DeviceInterface::SetReceiverFailureListener(std::function<void()> listener) {
    if (observer_) observer_->SetFailureListener(std::move(listener));
}

bool DeviceInterface::AddWaypoint(double latitude, double longitude,
                                  const icu::UnicodeString& label, const icu::UnicodeString& cmt,
                                  int found) {
    const icu::UnicodeString none;
    return AddItem(WaypointItem, none, label, latitude, longitude, none, none, cmt, none, found);
}

bool DeviceInterface::AddGeocache(const icu::UnicodeString& id, const icu::UnicodeString& label,
                                  double latitude, double longitude,
                                  const icu::UnicodeString& type,
                                  const icu::UnicodeString& cmt_header,
                                  const icu::UnicodeString& cmt_body,
                                  const icu::UnicodeString& cmt_footer, int found) {
    return AddItem(GeocacheItem, id, label, latitude, longitude, type, cmt_header, cmt_body,
                   cmt_footer, found);
}

bool DeviceInterface::AddItem(int kind, const icu::UnicodeString& /*id*/,
                              const icu::UnicodeString& label, double latitude, double longitude,
                              const icu::UnicodeString& type, const icu::UnicodeString& header,
                              const icu::UnicodeString& body, const icu::UnicodeString& footer,
                              int found) {
    if (!observer_) return false;
    if (kind != GeocacheItem && kind != WaypointItem) return false;
    const icu::UnicodeString word(kind == GeocacheItem ? u"geocache" : u"waypoint");

    if (label.isEmpty()) {
        AppendFormattedError(FailureKind::NoLabel, kNoLabel, word);
        return false;
    }

    // After a time-out the receiver may have gone silent: rather than wait out another 20
    // seconds per item, find out first (outside the observer's lock, which its answer needs).
    if (boost::shared_ptr<dmGantry::Device> silent = unconfirmed_.lock()) {
        unconfirmed_.reset();
        if (silent == observer_->CurrentDevice() && !transactionStateManager_.HasFailed(silent) &&
            !StillAnswers(silent))
            transactionStateManager_.PostDeviceFailure(
                silent, icu::UnicodeString(kDeviceNotAvailableMessage, -1, US_INV));
    }

    // Held until we return, so that the attached receiver is neither replaced nor cleared
    // during the transfer. Taken before the transaction lock, always.
    PluginDeviceObserver::DeviceGuard guard = observer_->AcquireDevice();
    const boost::shared_ptr<dmGantry::Device>& device = guard.Device();
    if (!device) {
        AppendError(FailureKind::NotConnected, kNotConnectedMessage);
        return false;
    }

    try {
        // Each transfer waits for its own verdict; a receiver that failed stays refused until
        // the next attach.
        icu::UnicodeString refusal;
        if (!transactionStateManager_.BeginTransfer(device, refusal)) {
            AppendError(FailureKind::DeviceNotAvailable, refusal);
            return false;
        }
        struct TransferEnd {
            TransactionStateManager& manager;
            ~TransferEnd() { manager.EndTransfer(); }
        } transferEnd{transactionStateManager_};

        boost::shared_ptr<dmGantry::Waypoint> waypoint = device->CreateWaypoint();
        ItemFields item;
        item.geocache = kind == GeocacheItem;
        item.label = label;
        item.latitude = latitude;
        item.longitude = longitude;
        item.type = type;
        item.header = header;
        item.body = body;
        item.footer = footer;
        item.found = found;
        FillWaypoint(*waypoint, cacheTypes_, item);

        PluginTransferObserver transferObserver(&transactionStateManager_);
        std::unique_ptr<TransferObserverRegistration> registration;
        try {
            registration.reset(new TransferObserverRegistration(*device, transferObserver));
        } catch (const std::exception&) {
            AppendError(FailureKind::CouldNotMonitor, kCouldNotMonitor);
            return false;
        }

        device->SendWaypoint(waypoint);
        transactionStateManager_.WaitForCompletion();
        registration.reset();

        const TransactionState state = transactionStateManager_.GetState();
        if (!state.complete) {
            unconfirmed_ = device;
            AppendFormattedError(FailureKind::TimedOut, kTimedOut, word);
            return false;
        }
        if (state.succeeded) return true;
        AppendError(state.receiverFailed ? FailureKind::DeviceNotAvailable : FailureKind::ReceiverRefused,
                    state.message);
        return false;
    } catch (const std::exception&) {
        AppendFormattedError(FailureKind::SendingFailed, kErrorSending, word);
        return false;
    }
}

}  // namespace qxplugin
