// The library's own source of receivers: HID interfaces from the process's platform, each
// matching one opened as a HidDevice.
#ifndef QX_MANAGER_HID_RECEIVER_SOURCE_H
#define QX_MANAGER_HID_RECEIVER_SOURCE_H

#include <memory>

#include "ReceiverSource.h"

namespace dmGantry {

class HidReceiverSource : public ReceiverSource {
public:
    // The platform must outlive the source and every receiver opened through it.
    explicit HidReceiverSource(platform::HidPlatform& platform);

    std::unique_ptr<InterfaceEnumerator> EnumerateInterfaces() override;
    boost::shared_ptr<Device> OpenReceiver(const icu::UnicodeString& devicePath,
                                           const ReceiverDeleter& deleter) override;
    std::vector<std::unique_ptr<platform::DeviceChangeWatch> > WatchDeviceChanges(
        platform::DeviceChangeCallback callback) override;

private:
    platform::HidPlatform& platform_;
};

// Over SystemHidPlatform(), built on first use and shared by every manager of the process.
std::shared_ptr<ReceiverSource> SystemReceiverSource();

}  // namespace dmGantry

#endif
