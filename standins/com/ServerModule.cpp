/*
 * Looks up the module path registered for a class and loads such a module into an owning object,
 * which is handed out only when all four exports were found and closes the module when destroyed.
 */
#include "com/ServerModule.h"

#include <dlfcn.h>

#include "registry/Registry.h"

HRESULT InprocServerModule::Load(const std::string& path,
                                 std::unique_ptr<InprocServerModule>* module,
                                 std::string* loadError) {
    if (module == nullptr) return E_POINTER;
    module->reset();
    // RTLD_NOW makes an unresolved function fail here rather than at its first call, and
    // RTLD_LOCAL keeps the exports, named alike in each server, out of symbol lookup for other
    // modules.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        if (loadError != nullptr) *loadError = why != nullptr ? why : "unknown reason";
        return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    }
    std::unique_ptr<InprocServerModule> m(new InprocServerModule);
    // The object takes the handle before the exports are looked up, so the return for a missing
    // export closes the module through the destructor.
    m->handle_ = handle;
    m->canUnloadNow_ = reinterpret_cast<DllCanUnloadNowFn>(::dlsym(handle, "DllCanUnloadNow"));
    m->getClassObject_ = reinterpret_cast<DllGetClassObjectFn>(::dlsym(handle, "DllGetClassObject"));
    m->registerServer_ = reinterpret_cast<DllRegisterServerFn>(::dlsym(handle, "DllRegisterServer"));
    m->unregisterServer_ =
        reinterpret_cast<DllUnregisterServerFn>(::dlsym(handle, "DllUnregisterServer"));
    if (!m->canUnloadNow_ || !m->getClassObject_ || !m->registerServer_ || !m->unregisterServer_) {
        if (loadError != nullptr) *loadError = "the module lacks one of the four server exports";
        return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    }
    *module = std::move(m);
    return S_OK;
}

InprocServerModule::~InprocServerModule() {
    if (handle_ != nullptr) ::dlclose(handle_);
}

HRESULT GetInprocServerPath(REFCLSID clsid, std::string* path) {
    if (path == nullptr) return E_POINTER;
    std::optional<std::string> value = qxreg::ReadString(
        qxreg::Root::ClassesRoot, "CLSID\\" + GuidToString(clsid) + "\\InprocServer32", "");
    if (!value || value->empty()) return REGDB_E_CLASSNOTREG;
    *path = *value;
    return S_OK;
}
