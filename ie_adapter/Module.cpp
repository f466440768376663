/*
 * Hands out QXBHO's class factory and runs the module's registration, all through a single module
 * object built on first use. A class request reaches GetClassObject, which creates the factory
 * once and caches it; the factory then makes one CQXBHO per CreateInstance. Factory references
 * held outside the cache and LockServer calls feed the same lock count, which CanUnloadNow reads.
 * A mutex guards creation of the cached factory and type information, while the lock count is
 * atomic and needs none.
 */
#include "Module.h"

#include <new>

#include "CQXBHO.h"
#include "Guids.h"
#include "LinkedDeviceLibrary.h"
#include "com/ComPtr.h"

namespace {

// ModuleWin32.cpp compares against its own copy of this number, 101, when it checks for leftover
// keys, so the two must change together.
constexpr int kAppIdScript = 101;
constexpr int kClassScript = 102;

class QXBHOClassFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *object = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }

    // The module's cache holds the first reference; anyone else holding the factory keeps the
    // module loaded through one module lock.
    ULONG STDMETHODCALLTYPE AddRef() override {
        // Tests use the local result, since another thread may change refs_ in between. With the
        // cache at 1, a first client makes it 2 and locks, a second makes it 3 without locking;
        // only the drop from 2 to 1 unlocks.
        ULONG n = ++refs_;
        if (n == 2) Module().Lock();
        return n;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = --refs_;
        if (n == 1) Module().Unlock();
        if (n == 0) delete this;
        return n;
    }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        CQXBHO* bho = nullptr;
        try {
            bho = new CQXBHO();
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_FAIL;  // nothing may leave an export but a result code
        }
        bho->AddRef();  // held across the query so that a failed query destroys the object
        HRESULT hr = bho->QueryInterface(riid, object);
        bho->Release();
        return hr;
    }

    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock) {
            // Counts apart from refs_, so a client may lock the server, release its factory
            // pointer and still keep the module loaded.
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
    // The old locale is saved in the initializer, before the body replaces it.
    explicit ThreadLocaleScope(LCID locale) : saved_(GetThreadLocale()) { SetThreadLocale(locale); }
    ~ThreadLocaleScope() { SetThreadLocale(saved_); }

private:
    LCID saved_;
};

}  // namespace

CQXPluginForIEModule& Module() {
    static CQXPluginForIEModule module;
    return module;
}

CQXPluginForIEModule::CQXPluginForIEModule() {
    qxplugin::SetDeviceLibrary(&deviceLibrary_);
    CQXBHO::RegisterDispatchBinding();
}

CQXPluginForIEModule::~CQXPluginForIEModule() {
    // Clears the global pointer only if it still names this module's member, which is about to be
    // destroyed; a library installed by someone else stays.
    if (qxplugin::GetDeviceLibrary() == &deviceLibrary_) qxplugin::SetDeviceLibrary(nullptr);
    if (classFactory_ != nullptr) classFactory_->Release();
    if (typeInfo_ != nullptr) typeInfo_->Release();
}

// S_FALSE is also a success code, so callers must compare with S_OK rather than use SUCCEEDED.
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
    // Runs outside the mutex; the cache's own reference keeps the factory alive, and a refused
    // riid leaves it cached.
    return factory->QueryInterface(riid, object);
}

HRESULT CQXPluginForIEModule::RegisterServer() {
    ThreadLocaleScope locale(LOCALE_SYSTEM_DEFAULT);
    // A path no registry value can hold is refused before anything is written.
    if (ModulePath().find_first_of("\r\n") != std::string::npos) {
        return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    }
    // Steps stop at the first failure without undoing earlier ones.
    HRESULT hr = RunScript(kAppIdScript, RegistrarMode::Register);
    if (FAILED(hr)) return hr;
    hr = RunScript(kClassScript, RegistrarMode::Register);
    if (FAILED(hr)) return hr;
    ComPtr<ITypeLib> lib;
    hr = LoadModuleTypeLib(lib.Out());
    if (FAILED(hr)) return hr;
    return RegisterModuleTypeLib(lib.Get());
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
    hr = UnregisterModuleTypeLib(*attr);
    // Released before the result is tested, so a failed unregistration does not leak the
    // attributes.
    lib->ReleaseTLibAttr(attr);
    if (FAILED(hr)) return hr;
    // The AppID entries, written first, go last, and stay if an earlier step fails.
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
    // The cache keeps the reference it got from loading; the caller receives and must release this
    // additional one.
    typeInfo_->AddRef();
    *info = typeInfo_;
    return S_OK;
}
