// The device library bound on first use: the first CreateDeviceManager loads libdmGantry.so
// from the installation directory and resolves its factory. A failure to bind leaves nothing
// bound, so the next call tries again. Main thread only (the plugin takes no locks).
//
// The two failures deliberately do not derive from std::exception: the plugin core's handlers
// for std::exception must let them through to the scriptable peer, which alone turns them into
// its installation-failure state.
#ifndef QX_NETSCAPE_LAZY_DEVICE_LIBRARY_H
#define QX_NETSCAPE_LAZY_DEVICE_LIBRARY_H

#include <string>

#include "DeviceLibrary.h"

namespace qxnetscape {

// The library could not be loaded (missing, unreadable, or no installation located yet).
class LibraryNotFound {
public:
    LibraryNotFound(std::string library, std::string reason);
    const std::string& Library() const { return library_; }
    const std::string& Message() const { return message_; }

private:
    std::string library_;
    std::string message_;
};

// The library was loaded but lacks a function the plugin calls.
class FunctionNotFound {
public:
    FunctionNotFound(std::string library, std::string function);
    const std::string& Library() const { return library_; }
    const std::string& Function() const { return function_; }
    const std::string& Message() const { return message_; }

private:
    std::string library_;
    std::string function_;
    std::string message_;
};

class LazyDeviceLibrary : public qxplugin::DeviceLibrary {
public:
    static const char* const kLibraryFile;     // "libdmGantry.so"
    static const char* const kFactorySymbol;   // the factory's mangled name

    // Throws LibraryNotFound or FunctionNotFound when binding fails; otherwise as the factory.
    boost::shared_ptr<dmGantry::DeviceManager> CreateDeviceManager(
        dmGantry::DeviceLifecycleObserver* observer) override;

    // The process-wide binder the plugin installs with qxplugin::SetDeviceLibrary. Never
    // destroyed: peers may outlive the module's static objects.
    static LazyDeviceLibrary& Instance();

private:
    typedef boost::shared_ptr<dmGantry::DeviceManager> (*Factory)(
        dmGantry::DeviceLifecycleObserver*);

    Factory Bind();

    // Never closed once bound: managers and receivers made by the library live on in peers.
    void* handle_ = nullptr;
    Factory factory_ = nullptr;
};

}  // namespace qxnetscape

#endif
