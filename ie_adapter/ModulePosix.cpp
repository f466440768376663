// The module's ties to this platform: its own path from the dynamic loader, its resources
// from the section linked into it, registration through the registrar stand-in, and the four
// exports with default visibility.
#include <climits>
#include <cstdlib>
#include <string>

#include <dlfcn.h>

#include "Guids.h"
#include "Module.h"
#include "com/ComPtr.h"
#include "com/Resources.h"

extern "C" const unsigned char qxplugin_resources[];
extern "C" const std::size_t qxplugin_resources_size;

namespace {

std::string WithTlbExtension(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return path + ".tlb";
    }
    return path.substr(0, dot) + ".tlb";
}

// The module object exists from the module's load to its unload, as a process-attach handler
// would make it. There are no per-thread attach notifications to turn off here.
__attribute__((constructor)) void OnModuleLoad() { Module(); }

}  // namespace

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

HRESULT CQXPluginForIEModule::RegisterModuleTypeLib(ITypeLib* lib) {
    const std::string path = ModulePath();
    const size_t slash = path.rfind('/');
    return RegisterTypeLib(lib, path, slash == std::string::npos ? "" : path.substr(0, slash));
}

HRESULT CQXPluginForIEModule::UnregisterModuleTypeLib(const TLIBATTR& attr) {
    HRESULT hr = UnRegisterTypeLib(attr.guid, attr.wMajorVerNum, attr.wMinorVerNum, attr.lcid,
                                   attr.syskind);
    if (hr == TYPE_E_REGISTRYACCESS) {
        // Removing a registration that is already gone has done its work: a second
        // unregistration, or one after a registration that failed early, still goes on to the
        // AppID entries.
        ComPtr<ITypeLib> registered;
        if (LoadRegTypeLib(attr.guid, attr.wMajorVerNum, attr.wMinorVerNum, attr.lcid,
                           registered.Out()) == TYPE_E_LIBNOTREGISTERED) {
            hr = S_OK;
        }
    }
    return hr;
}

#define QX_EXPORT extern "C" __attribute__((visibility("default")))

QX_EXPORT HRESULT DllCanUnloadNow() { return Module().CanUnloadNow(); }

QX_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    return Module().GetClassObject(clsid, riid, object);
}

QX_EXPORT HRESULT DllRegisterServer() { return Module().RegisterServer(); }

QX_EXPORT HRESULT DllUnregisterServer() { return Module().UnregisterServer(); }
