// Binding the device library with the Windows loader. LoadLibrary and GetProcAddress report a
// missing library or function by their results (null, with the reason in GetLastError), never
// by a structured exception, so both become the binder's two C++ failures right here.
#include <windows.h>

#include "Installation.h"
#include "LazyDeviceLibrary.h"
#include "SystemMessageWin32.h"

namespace qxnetscape {

const char* const LazyDeviceLibrary::kLibraryFile = "dmGantry.dll";

LazyDeviceLibrary::Factory LazyDeviceLibrary::Bind() {
    if (factory_) return factory_;
    const std::string& directory = InstallationDirectory();
    if (directory.empty())
        throw LibraryNotFound(kLibraryFile, "no installation directory has been located");
    const std::string path = directory + "\\" + kLibraryFile;
    // The libraries dmGantry.dll imports (ICU) live beside it, in the installation directory.
    // The altered search order looks for them in the loaded file's own folder first, for this
    // load only; SetDllDirectory would do it for the whole browser and undo its own
    // hardening of the search path.
    HMODULE handle = ::LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (handle == nullptr) throw LibraryNotFound(path, SystemMessage(::GetLastError()));
    FARPROC symbol = ::GetProcAddress(handle, kFactorySymbol);
    if (symbol == nullptr) {
        ::FreeLibrary(handle);
        throw FunctionNotFound(path, "dmGantry::DeviceManagerFactory::CreateDeviceManager");
    }
    handle_ = handle;
    factory_ = reinterpret_cast<Factory>(reinterpret_cast<void*>(symbol));
    return factory_;
}

}  // namespace qxnetscape
