// Binding the device library with the dynamic loader.
#include <dlfcn.h>

#include "Installation.h"
#include "LazyDeviceLibrary.h"

namespace qxnetscape {

const char* const LazyDeviceLibrary::kLibraryFile = "libdmGantry.so";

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
