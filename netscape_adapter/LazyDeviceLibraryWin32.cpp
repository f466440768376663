// Binding the device library with the Windows loader. LoadLibrary and GetProcAddress report a
// missing library or function by their results (null, with the reason in GetLastError), never
// by a structured exception, so both become the binder's two C++ failures right here.
#include <windows.h>

#include "Installation.h"
#include "LazyDeviceLibrary.h"

namespace qxnetscape {

namespace {

std::string SystemMessage(DWORD code) {
    char* text = nullptr;
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length > 0 ? std::string(text, length) : std::string();
    if (text != nullptr) ::LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == '.' || message.back() == ' ')) {
        message.pop_back();
    }
    if (message.empty()) message = "system error " + std::to_string(code);
    return message;
}

}  // namespace

const char* const LazyDeviceLibrary::kLibraryFile = "dmGantry.dll";
// dmGantry::DeviceManagerFactory::CreateDeviceManager(dmGantry::DeviceLifecycleObserver*), as
// mingw-w64 names it.
const char* const LazyDeviceLibrary::kFactorySymbol =
    "_ZN8dmGantry20DeviceManagerFactory19CreateDeviceManagerEPNS_23DeviceLifecycleObserverE";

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
