#include "Module.h"

#include <climits>
#include <cstdlib>
#include <new>

#include <dlfcn.h>

#include "CQXBHO.h"
#include "Guids.h"
#include "LinkedDeviceLibrary.h"
#include "com/ComPtr.h"
#include "com/Resources.h"

extern "C" const unsigned char qxplugin_resources[];
extern "C" const std::size_t qxplugin_resources_size;

namespace {

constexpr int kAppIdScript = 101;
constexpr int kClassScript = 102;

class QXBHOClassFactory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *object = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }

    // The module's cache holds the first reference; anyone else holding the factory keeps the
    // module loaded through one module lock.
    ULONG AddRef() override {
        ULONG n = ++refs_;
        if (n == 2) Module().Lock();
        return n;
    }
    ULONG Release() override {
        ULONG n = --refs_;
        if (n == 1) Module().Unlock();
        if (n == 0) delete this;
        return n;
    }

    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        CQXBHO* bho = nullptr;
        try {
            bho = new CQXBHO();
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (const std::exception&) {
            return E_FAIL;  // nothing may leave an export but a result code
        }
        bho->AddRef();  // held across the query so that a failed query destroys the object
        HRESULT hr = bho->QueryInterface(riid, object);
        bho->Release();
        return hr;
    }

    HRESULT LockServer(BOOL lock) override {
        if (lock) {
            Module().Lock();
        } else {
            Module().Unlock();
        }
        return S_OK;
    }

private:
    ~QXBHOClassFactory() = default;
    std::atomic<ULONG> refs_{1};
};

// Restores the calling thread's locale on every way out of registration.
class ThreadLocaleScope {
public:
    explicit ThreadLocaleScope(LCID locale) : saved_(GetThreadLocale()) { SetThreadLocale(locale); }
    ~ThreadLocaleScope() { SetThreadLocale(saved_); }

private:
    LCID saved_;
};

std::string WithTlbExtension(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return path + ".tlb";
    }
    return path.substr(0, dot) + ".tlb";
}

}  // namespace

CQXPluginForIEModule& Module() {
    static CQXPluginForIEModule module;
    return module;
}

namespace {

// The module object exists from the module's load to its unload, as a process-attach handler
// would make it. There are no per-thread attach notifications to turn off here.
__attribute__((constructor)) void OnModuleLoad() { Module(); }

}  // namespace

CQXPluginForIEModule::CQXPluginForIEModule() {
    qxplugin::SetDeviceLibrary(&deviceLibrary_);
    CQXBHO::RegisterDispatchBinding();
}

CQXPluginForIEModule::~CQXPluginForIEModule() {
    if (qxplugin::GetDeviceLibrary() == &deviceLibrary_) qxplugin::SetDeviceLibrary(nullptr);
    if (classFactory_ != nullptr) classFactory_->Release();
    if (typeInfo_ != nullptr) typeInfo_->Release();
}

HRESULT CQXPluginForIEModule::CanUnloadNow() const { return lockCount_ == 0 ? S_OK : S_FALSE; }

HRESULT CQXPluginForIEModule::GetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_QXBHO) return CLASS_E_CLASSNOTAVAILABLE;
    IClassFactory* factory;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (classFactory_ == nullptr) {
            classFactory_ = new (std::nothrow) QXBHOClassFactory();
            if (classFactory_ == nullptr) return E_OUTOFMEMORY;
        }
        factory = classFactory_;
    }
    return factory->QueryInterface(riid, object);
}

std::string CQXPluginForIEModule::ModulePath() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&Module), &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    std::string path = info.dli_fname;
    if (!path.empty() && path[0] != '/') {
        // Loaded by a relative name: the registry needs a path that works from anywhere.
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved) != nullptr) path = resolved;
    }
    return path;
}

HRESULT CQXPluginForIEModule::LoadResource(const char* type, int id, std::string* data) {
    return FindResourceInBlob(qxplugin_resources, qxplugin_resources_size, type, id, data);
}

HRESULT CQXPluginForIEModule::RunScript(int resourceId, RegistrarMode mode) {
    std::string script;
    HRESULT hr = LoadResource("REGISTRY", resourceId, &script);
    if (FAILED(hr)) return hr;
    RegistrarReplacements replacements = {{"APPID", GuidToString(APPID_QXPluginForIE)}};
    // Only a script that names the module needs its path, and only then can the path's length
    // make the step fail.
    if (script.find("%MODULE%") != std::string::npos) {
        std::string module;
        if (mode == RegistrarMode::Register) {
            hr = MakeModuleReplacement(ModulePath(), &module);
            if (FAILED(hr)) return hr;
        } else {
            // Removing keys never reads the module's value, so a path that could not be
            // registered must not keep what a failed registration left from being removed.
            module = "-";
        }
        replacements.emplace_back("MODULE", module);
    }
    return RunRegistrarScript(script, mode, replacements);
}

HRESULT CQXPluginForIEModule::LoadModuleTypeLib(ITypeLib** lib) {
    const std::string path = ModulePath();
    HRESULT hr = LoadTypeLib(path, lib);
    if (FAILED(hr)) {
        HRESULT fallback = LoadTypeLib(WithTlbExtension(path), lib);
        if (SUCCEEDED(fallback)) hr = fallback;
    }
    return hr;
}

HRESULT CQXPluginForIEModule::RegisterServer() {
    ThreadLocaleScope locale(LOCALE_SYSTEM_DEFAULT);
    // A path no registry value can hold is refused before anything is written.
    if (ModulePath().find_first_of("\r\n") != std::string::npos) {
        return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    }
    HRESULT hr = RunScript(kAppIdScript, RegistrarMode::Register);
    if (FAILED(hr)) return hr;
    hr = RunScript(kClassScript, RegistrarMode::Register);
    if (FAILED(hr)) return hr;
    ComPtr<ITypeLib> lib;
    hr = LoadModuleTypeLib(lib.Out());
    if (FAILED(hr)) return hr;
    const std::string path = ModulePath();
    const size_t slash = path.rfind('/');
    return RegisterTypeLib(lib.Get(), path, slash == std::string::npos ? "" : path.substr(0, slash));
}

HRESULT CQXPluginForIEModule::UnregisterServer() {
    ThreadLocaleScope locale(LOCALE_SYSTEM_DEFAULT);
    HRESULT hr = RunScript(kClassScript, RegistrarMode::Unregister);
    if (FAILED(hr)) return hr;
    ComPtr<ITypeLib> lib;
    hr = LoadModuleTypeLib(lib.Out());
    if (FAILED(hr)) return hr;
    TLIBATTR* attr = nullptr;
    hr = lib->GetLibAttr(&attr);
    if (FAILED(hr)) return hr;
    hr = UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid,
                           attr->syskind);
    if (hr == TYPE_E_REGISTRYACCESS) {
        // Removing a registration that is already gone has done its work: a second
        // unregistration, or one after a registration that failed early, still goes on to the
        // AppID entries.
        ComPtr<ITypeLib> registered;
        if (LoadRegTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid,
                           registered.Out()) == TYPE_E_LIBNOTREGISTERED) {
            hr = S_OK;
        }
    }
    lib->ReleaseTLibAttr(attr);
    if (FAILED(hr)) return hr;
    return RunScript(kAppIdScript, RegistrarMode::Unregister);
}

HRESULT CQXPluginForIEModule::GetIQXBHOTypeInfo(ITypeInfo** info) {
    if (info == nullptr) return E_POINTER;
    *info = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    if (typeInfo_ == nullptr) {
        // A failure is not kept: registering the library later makes the next call work.
        ComPtr<ITypeLib> lib;
        HRESULT hr = LoadRegTypeLib(LIBID_QXPluginForIELib, kTypeLibMajor, kTypeLibMinor, 0,
                                    lib.Out());
        if (FAILED(hr)) return hr;
        hr = lib->GetTypeInfoOfGuid(IID_IQXBHO, &typeInfo_);
        if (FAILED(hr)) return hr;
    }
    typeInfo_->AddRef();
    *info = typeInfo_;
    return S_OK;
}

#define QX_EXPORT extern "C" __attribute__((visibility("default")))

QX_EXPORT HRESULT DllCanUnloadNow() { return Module().CanUnloadNow(); }

QX_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    return Module().GetClassObject(clsid, riid, object);
}

QX_EXPORT HRESULT DllRegisterServer() { return Module().RegisterServer(); }

QX_EXPORT HRESULT DllUnregisterServer() { return Module().UnregisterServer(); }
