// The module object of QXPluginForIE: the lock count that decides whether the module may be
// unloaded, the lazily created class factory of QXBHO, the module's resources and its own path,
// and the registration steps behind DllRegisterServer and DllUnregisterServer. One per loaded
// module; its operations may be called on any thread.
#ifndef QX_IE_ADAPTER_MODULE_H
#define QX_IE_ADAPTER_MODULE_H

#include <atomic>
#include <mutex>
#include <string>

#include "LinkedDeviceLibrary.h"
#include "com/Com.h"
#include "com/Registrar.h"
#include "com/TypeLib.h"

class CQXPluginForIEModule {
public:
    CQXPluginForIEModule();
    ~CQXPluginForIEModule();

    CQXPluginForIEModule(const CQXPluginForIEModule&) = delete;
    CQXPluginForIEModule& operator=(const CQXPluginForIEModule&) = delete;

    LONG Lock() { return ++lockCount_; }
    LONG Unlock() { return --lockCount_; }
    LONG GetLockCount() const { return lockCount_; }

    HRESULT CanUnloadNow() const;
    HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** object);
    HRESULT RegisterServer();
    HRESULT UnregisterServer();

    // IQXBHO's type information from the registered type library, loaded once and kept.
    HRESULT GetIQXBHOTypeInfo(ITypeInfo** info);

    // The module file's full path as the loader reports it.
    static std::string ModulePath();
    // Resource (type, id) of this module; HRESULT_FROM_WIN32 of a resource error when absent.
    static HRESULT LoadResource(const char* type, int id, std::string* data);

private:
    // The platform's part (ModulePosix.cpp, ModuleWin32.cpp): run one of the module's
    // registry scripts; load the type library from the module file (or the .tlb beside it);
    // register it with the module's path as its location; remove that registration.
    HRESULT RunScript(int resourceId, RegistrarMode mode);
    HRESULT LoadModuleTypeLib(ITypeLib** lib);
    HRESULT RegisterModuleTypeLib(ITypeLib* lib);
    HRESULT UnregisterModuleTypeLib(const TLIBATTR& attr);

    // The module's own binding to the linked device library, so that unloading the module
    // frees it; objects that use it hold module locks, so none outlives it.
    qxplugin::LinkedDeviceLibrary deviceLibrary_;
    std::atomic<LONG> lockCount_{0};
    std::mutex mutex_;                   // guards the two caches below
    IClassFactory* classFactory_ = nullptr;  // the cache's reference
    ITypeInfo* typeInfo_ = nullptr;
};

CQXPluginForIEModule& Module();

#endif
