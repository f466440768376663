// Turns a receiver's transfer events into the verdict the page's thread waits for. Called on the
// receiver's read-dispatch thread; never throws. Lives for one add operation, which registers it
// before sending and removes it before returning (it does not unregister itself).
#ifndef QX_PLUGIN_CORE_PLUGIN_TRANSFER_OBSERVER_H
#define QX_PLUGIN_CORE_PLUGIN_TRANSFER_OBSERVER_H

#include "TransactionStateManager.h"
#include "dmGantry/DeviceTransfer.h"

namespace qxplugin {

class PluginTransferObserver : public dmGantry::DeviceTransferObserver {
public:
    explicit PluginTransferObserver(TransactionStateManager* manager);

    void OnTransferEvent(const dmGantry::DeviceTransferEvent& event) override;
    void OnWaypointReceived(uint32_t position, uint32_t total,
                            const icu::UnicodeString& serialNumber,
                            const boost::shared_ptr<dmGantry::Waypoint>& waypoint) override;
    void OnFileHeaderReceived(uint16_t firstFileNumber, uint16_t secondFileNumber,
                              const icu::UnicodeString& serialNumber,
                              const icu::UnicodeString& path, uint32_t fileSize) override;
    ~PluginTransferObserver() override;

private:
    TransactionStateManager* manager_;
};

}  // namespace qxplugin

#endif
