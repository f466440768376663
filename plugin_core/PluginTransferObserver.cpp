/*
 * Reduces the library's transfer events to one final verdict and hands it to the transaction state
 * manager. An error or a completion fills a fresh TransactionState and goes through SetState;
 * other events leave the manager untouched.
 */
#include "PluginTransferObserver.h"

#include <stdexcept>

namespace qxplugin {

PluginTransferObserver::PluginTransferObserver(TransactionStateManager* manager)
    : manager_(manager) {}

PluginTransferObserver::~PluginTransferObserver() = default;

void PluginTransferObserver::OnTransferEvent(const dmGantry::DeviceTransferEvent& event) {
    TransactionState state;
    switch (event.GetKind()) {
        case dmGantry::DeviceTransferEvent::TransferError:
            // If the error text cannot be read, the transfer is still reported as ended, with an
            // empty message.
            try {
                state.message = event.GetErrorInfo();
            } catch (const std::logic_error&) {
                state.message.remove();
            }
            state.complete = true;
            break;
        case dmGantry::DeviceTransferEvent::TransferComplete:
            state.complete = true;
            state.succeeded = true;
            break;
        // Returning here skips SetState, so an event of another kind cannot mark the transfer as
        // complete.
        default:
            return;
    }
    // Only allocation can fail here; a lost verdict then shows as a time-out, which is better
    // than an exception on the library's thread.
    try {
        manager_->SetState(state);
    } catch (const std::exception&) {
    }
}

// Received waypoints and file headers are dropped, since neither decides the verdict.
void PluginTransferObserver::OnWaypointReceived(uint32_t, uint32_t, const icu::UnicodeString&,
                                                const boost::shared_ptr<dmGantry::Waypoint>&) {}

void PluginTransferObserver::OnFileHeaderReceived(uint16_t, uint16_t, const icu::UnicodeString&,
                                                  const icu::UnicodeString&, uint32_t) {}

}  // namespace qxplugin
