#include "HidReceiverSource.h"

#include "HidDevice.h"

namespace dmGantry {

HidReceiverSource::HidReceiverSource(platform::HidPlatform& platform) : platform_(platform) {}

std::unique_ptr<InterfaceEnumerator> HidReceiverSource::EnumerateInterfaces() {
    return std::unique_ptr<InterfaceEnumerator>(new HidInterfaceEnumerator(platform_));
}

boost::shared_ptr<Device> HidReceiverSource::OpenReceiver(const icu::UnicodeString& devicePath,
                                                          const ReceiverDeleter& deleter) {
    std::unique_ptr<HidDevice> receiver(new HidDevice(platform_));
    receiver->Open(devicePath);
    // Should the control block fail to allocate, boost calls the deleter on the receiver.
    return boost::shared_ptr<Device>(receiver.release(), deleter);
}

std::vector<std::unique_ptr<platform::DeviceChangeWatch> > HidReceiverSource::WatchDeviceChanges(
    platform::DeviceChangeCallback callback) {
    return platform_.WatchDeviceChanges(std::move(callback));
}

std::shared_ptr<ReceiverSource> SystemReceiverSource() {
    // The platform is built (and the environment read) before the source, so it also outlives
    // the source at exit.
    static std::shared_ptr<ReceiverSource> source =
        std::make_shared<HidReceiverSource>(platform::SystemHidPlatform());
    return source;
}

}  // namespace dmGantry
