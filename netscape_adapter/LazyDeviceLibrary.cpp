#include "LazyDeviceLibrary.h"

#include <dlfcn.h>

#include <utility>

#include "Installation.h"

namespace qxnetscape {

LibraryNotFound::LibraryNotFound(std::string library, std::string reason)
    : library_(std::move(library)),
      message_("The library " + library_ + " could not be loaded: " + reason + ".") {}

FunctionNotFound::FunctionNotFound(std::string library, std::string function)
    : library_(std::move(library)),
      function_(std::move(function)),
      message_("The library " + library_ + " does not provide the function " + function_ + ".") {}

const char* const LazyDeviceLibrary::kLibraryFile = "libdmGantry.so";
// dmGantry::DeviceManagerFactory::CreateDeviceManager(dmGantry::DeviceLifecycleObserver*)
const char* const LazyDeviceLibrary::kFactorySymbol =
    "_ZN8dmGantry20DeviceManagerFactory19CreateDeviceManagerEPNS_23DeviceLifecycleObserverE";

LazyDeviceLibrary& LazyDeviceLibrary::Instance() {
    static LazyDeviceLibrary* const library = new LazyDeviceLibrary();
    return *library;
}

boost::shared_ptr<dmGantry::DeviceManager> LazyDeviceLibrary::CreateDeviceManager(
    dmGantry::DeviceLifecycleObserver* observer) {
    return Bind()(observer);
}

LazyDeviceLibrary::Factory LazyDeviceLibrary::Bind() {
    if (factory_) return factory_;
    const std::string& directory = InstallationDirectory();
    if (directory.empty())
        throw LibraryNotFound(kLibraryFile, "no installation directory has been located");
    const std::string path = directory + "/" + kLibraryFile;
    // RTLD_LOCAL keeps the library's own copies of our helpers out of the plugin's way.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        throw LibraryNotFound(path, reason ? reason : "unknown reason");
    }
    void* symbol = ::dlsym(handle, kFactorySymbol);
    if (!symbol) {
        ::dlclose(handle);
        throw FunctionNotFound(path, "dmGantry::DeviceManagerFactory::CreateDeviceManager");
    }
    handle_ = handle;
    factory_ = reinterpret_cast<Factory>(symbol);
    return factory_;
}

}  // namespace qxnetscape
