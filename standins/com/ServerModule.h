// The four exports of an in-process COM server and a loader that reaches them the way the COM
// runtime does: the class's InprocServer32 path from the registry, the module loaded with
// dlopen, the exports found by name.
#ifndef QX_STANDINS_COM_SERVER_MODULE_H
#define QX_STANDINS_COM_SERVER_MODULE_H

#include <memory>
#include <string>

#include "com/Com.h"

extern "C" {
typedef HRESULT (*DllCanUnloadNowFn)();
typedef HRESULT (*DllGetClassObjectFn)(REFCLSID clsid, REFIID riid, void** object);
typedef HRESULT (*DllRegisterServerFn)();
typedef HRESULT (*DllUnregisterServerFn)();
}

class InprocServerModule {
public:
    // HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) when the module cannot be loaded (the loader's
    // reason is in *loadError), ERROR_PROC_NOT_FOUND when an export is missing.
    static HRESULT Load(const std::string& path, std::unique_ptr<InprocServerModule>* module,
                        std::string* loadError = nullptr);
    // Unloads the module: every object it served must be gone by then.
    ~InprocServerModule();

    InprocServerModule(const InprocServerModule&) = delete;
    InprocServerModule& operator=(const InprocServerModule&) = delete;

    HRESULT CanUnloadNow() const { return canUnloadNow_(); }
    HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** object) const {
        return getClassObject_(clsid, riid, object);
    }
    HRESULT RegisterServer() const { return registerServer_(); }
    HRESULT UnregisterServer() const { return unregisterServer_(); }

private:
    InprocServerModule() = default;

    void* handle_ = nullptr;
    DllCanUnloadNowFn canUnloadNow_ = nullptr;
    DllGetClassObjectFn getClassObject_ = nullptr;
    DllRegisterServerFn registerServer_ = nullptr;
    DllUnregisterServerFn unregisterServer_ = nullptr;
};

// HKCR\CLSID\{clsid}\InprocServer32's default value; REGDB_E_CLASSNOTREG when absent.
HRESULT GetInprocServerPath(REFCLSID clsid, std::string* path);

#endif
