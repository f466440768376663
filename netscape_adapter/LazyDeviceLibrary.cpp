#include "LazyDeviceLibrary.h"

#include <utility>

namespace qxnetscape {

// dmGantry::DeviceManagerFactory::CreateDeviceManager(dmGantry::DeviceLifecycleObserver*): GCC
// and mingw-w64 mangle it alike (the Itanium ABI on both).
const char* const LazyDeviceLibrary::kFactorySymbol =
    "_ZN8dmGantry20DeviceManagerFactory19CreateDeviceManagerEPNS_23DeviceLifecycleObserverE";

// The message reads library_, not the moved-from parameter, which works because library_ is
// declared before message_.
LibraryNotFound::LibraryNotFound(std::string library, std::string reason)
    : library_(std::move(library)),
      message_("The library " + library_ + " could not be loaded: " + reason + ".") {}

FunctionNotFound::FunctionNotFound(std::string library, std::string function)
    : library_(std::move(library)),
      function_(std::move(function)),
      message_("The library " + library_ + " does not provide the function " + function_ + ".") {}

LazyDeviceLibrary& LazyDeviceLibrary::Instance() {
    static LazyDeviceLibrary* const library = new LazyDeviceLibrary();
    return *library;
}

boost::shared_ptr<dmGantry::DeviceManager> LazyDeviceLibrary::CreateDeviceManager(
    dmGantry::DeviceLifecycleObserver* observer) {
    return Bind()(observer);
}

}  // namespace qxnetscape
