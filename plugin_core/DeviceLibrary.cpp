/*
 * Keeps the process-wide library pointer in an atomic, so installing and reading it need no lock.
 */
#include "DeviceLibrary.h"

#include <atomic>

namespace qxplugin {

namespace {
std::atomic<DeviceLibrary*> installedLibrary{nullptr};
}

void SetDeviceLibrary(DeviceLibrary* library) { installedLibrary.store(library); }

DeviceLibrary* GetDeviceLibrary() { return installedLibrary.load(); }

}  // namespace qxplugin
