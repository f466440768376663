/*
 * Spreads enumeration and change watching over all backends, and sends each call that names a
 * device path to the one backend claiming it. A path that nobody claims is no error: opening it
 * gives null and probing it gives false. The process-wide instance is assembled from the
 * environment and the backends compiled in, and their order in the list is the order in which they
 * are asked.
 */
#include "HidPlatform.h"

#include <sys/stat.h>

#include <cstdlib>

#include "virtual_bus/VirtualBus.h"
#if defined(QX_HAVE_HIDRAW)
#include "hidraw/HidrawBackend.h"
#endif
#if defined(QX_HAVE_WINDOWS_HID)
#include "windows/WindowsHidBackend.h"
#endif

namespace dmGantry {
namespace platform {

HidPlatform::HidPlatform(std::vector<std::unique_ptr<HidBackend> > backends)
    : backends_(std::move(backends)) {}

void HidPlatform::Enumerate(std::vector<HidInterfacePath>& out) {
    for (const std::unique_ptr<HidBackend>& backend : backends_) backend->Enumerate(out);
}

std::unique_ptr<HidControl> HidPlatform::OpenControl(const std::string& devicePath) {
    HidBackend* backend = BackendFor(devicePath);
    return backend ? backend->OpenControl(devicePath) : nullptr;
}

std::unique_ptr<HidStream> HidPlatform::OpenStream(const std::string& devicePath) {
    HidBackend* backend = BackendFor(devicePath);
    return backend ? backend->OpenStream(devicePath) : nullptr;
}

bool HidPlatform::Probe(const std::string& devicePath) {
    HidBackend* backend = BackendFor(devicePath);
    return backend ? backend->Probe(devicePath) : false;
}

std::vector<std::unique_ptr<DeviceChangeWatch> > HidPlatform::WatchDeviceChanges(
    DeviceChangeCallback callback) {
    std::vector<std::unique_ptr<DeviceChangeWatch> > watches;
    for (const std::unique_ptr<HidBackend>& backend : backends_) {
        // Each backend gets its own copy of the callback; one that returns null is left out, so
        // the result may be empty.
        std::unique_ptr<DeviceChangeWatch> watch = backend->WatchDeviceChanges(callback);
        if (watch) watches.push_back(std::move(watch));
    }
    return watches;
}

HidBackend* HidPlatform::BackendFor(const std::string& devicePath) {
    // The first claim wins, so list order decides if two backends claim the same path.
    for (const std::unique_ptr<HidBackend>& backend : backends_)
        if (backend->Claims(devicePath)) return backend.get();
    return nullptr;
}

namespace {

std::unique_ptr<HidPlatform> BuildSystemPlatform() {
    std::vector<std::unique_ptr<HidBackend> > backends;
    const char* bus = std::getenv(kVirtualBusVariable);
    struct stat status;
    // An unset or empty variable, or one naming a file or nothing at all, adds no virtual bus and
    // raises no error.
    if (bus && *bus && ::stat(bus, &status) == 0 && S_ISDIR(status.st_mode))
        backends.push_back(CreateVirtualBusBackend(bus));
#if defined(QX_HAVE_HIDRAW)
    // A null backend must stay out of the list, since the loops above call through each entry
    // unchecked.
    if (std::unique_ptr<HidBackend> hidraw = CreateHidrawBackend()) backends.push_back(std::move(hidraw));
#endif
#if defined(QX_HAVE_WINDOWS_HID)
    backends.push_back(CreateWindowsHidBackend());
#endif
    return std::unique_ptr<HidPlatform>(new HidPlatform(std::move(backends)));
}

}  // namespace

HidPlatform& SystemHidPlatform() {
    // Built once, on first use; the environment is read then and never again.
    static std::unique_ptr<HidPlatform> platform = BuildSystemPlatform();
    return *platform;
}

}  // namespace platform
}  // namespace dmGantry
