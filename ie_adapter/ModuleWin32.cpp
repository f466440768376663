// The module's ties to Windows: its entry point, its own path from the loader, its resources,
// the registry scripts run through the platform's registrar (the ATL Registrar class, which
// Windows and wine register in every installation) and the type library loaded and registered
// through oleaut32. The exports are named in QXPluginForIE.def.
#include <string>

#include "Guids.h"
#include "Module.h"
#include "com/ComPtr.h"

namespace qxwin {

// The platform registrar's interface, declared here because mingw-w64 ships no header for it;
// the methods keep the platform's vtable order. It has external linkage: in an anonymous
// namespace the compiler would see that nothing here implements it and turn every call into a
// call of a pure virtual function.
constexpr CLSID kClsidRegistrar = {0x44EC053A, 0x400F, 0x11D0, {0x9D, 0xCD, 0x00, 0xA0, 0xC9, 0x03, 0x91, 0xD3}};
constexpr IID kIidRegistrar = {0x44EC053B, 0x400F, 0x11D0, {0x9D, 0xCD, 0x00, 0xA0, 0xC9, 0x03, 0x91, 0xD3}};

class IRegistrar : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE AddReplacement(LPCOLESTR key, LPCOLESTR item) = 0;
    virtual HRESULT STDMETHODCALLTYPE ClearReplacements() = 0;
    virtual HRESULT STDMETHODCALLTYPE ResourceRegisterSz(LPCOLESTR file, LPCOLESTR id,
                                                         LPCOLESTR type) = 0;
    virtual HRESULT STDMETHODCALLTYPE ResourceUnregisterSz(LPCOLESTR file, LPCOLESTR id,
                                                           LPCOLESTR type) = 0;
    virtual HRESULT STDMETHODCALLTYPE FileRegister(LPCOLESTR file) = 0;
    virtual HRESULT STDMETHODCALLTYPE FileUnregister(LPCOLESTR file) = 0;
    virtual HRESULT STDMETHODCALLTYPE StringRegister(LPCOLESTR script) = 0;
    virtual HRESULT STDMETHODCALLTYPE StringUnregister(LPCOLESTR script) = 0;
    virtual HRESULT STDMETHODCALLTYPE ResourceRegister(LPCOLESTR file, UINT id,
                                                       LPCOLESTR type) = 0;
    virtual HRESULT STDMETHODCALLTYPE ResourceUnregister(LPCOLESTR file, UINT id,
                                                         LPCOLESTR type) = 0;

protected:
    ~IRegistrar() = default;
};

}  // namespace qxwin

namespace {

HMODULE thisModule = nullptr;

// The registrar is a COM object, and registration tools do not always enter an apartment
// before calling DllRegisterServer; this one is left as it was found.
class ApartmentScope {
public:
    ApartmentScope() : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ApartmentScope() {
        if (SUCCEEDED(result_)) ::CoUninitialize();
    }
    // A thread already in the multithreaded apartment can still create the registrar.
    HRESULT Result() const { return result_ == RPC_E_CHANGED_MODE ? S_OK : result_; }

private:
    HRESULT result_;
};

// The module file's full path; false when it is longer than the 259 characters the registry
// entries allow.
bool ModuleFilePath(std::wstring* path) {
    wchar_t buffer[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(thisModule, buffer, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    path->assign(buffer, length);
    return true;
}

std::wstring WithTlbExtension(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    const size_t dot = path.rfind(L'.');
    if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) {
        return path + L".tlb";
    }
    return path.substr(0, dot) + L".tlb";
}

std::wstring Widen(const std::string& text) {
    std::wstring wide(text.size(), L'\0');
    for (size_t i = 0; i < text.size(); ++i) wide[i] = static_cast<unsigned char>(text[i]);
    return wide;
}

std::wstring GuidText(REFGUID guid) {
    wchar_t text[40];
    const int length = ::StringFromGUID2(guid, text, 40);
    return std::wstring(text, length > 0 ? length - 1 : 0);
}

bool KeyExists(HKEY root, const std::wstring& path) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    ::RegCloseKey(key);
    return true;
}

// Whether anything script `resourceId` writes is still in the registry. Wine's registrar fails
// an unregistration as soon as one of the script's keys is missing (it goes on to open the
// missing key's subkeys with an invalid handle), so a second unregistration in a row would
// fail; with nothing of the script left there is nothing for it to do.
bool ScriptLeftSomething(int resourceId) {
    constexpr int kAppIdScript = 101;
    const std::wstring clsid = GuidText(CLSID_QXBHO);
    const std::wstring appId = GuidText(APPID_QXPluginForIE);
    const std::wstring helperObjects =
        L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects\\";
    if (resourceId == kAppIdScript) {
        return KeyExists(HKEY_CLASSES_ROOT, L"AppID\\" + appId) ||
               KeyExists(HKEY_CLASSES_ROOT, L"AppID\\QXPluginForIE.DLL");
    }
    return KeyExists(HKEY_CLASSES_ROOT, L"QXPluginForIE.QXBHO.1") ||
           KeyExists(HKEY_CLASSES_ROOT, L"QXPluginForIE.QXBHO") ||
           KeyExists(HKEY_CLASSES_ROOT, L"CLSID\\" + clsid) ||
           KeyExists(HKEY_LOCAL_MACHINE, helperObjects + clsid);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        thisModule = instance;
        ::DisableThreadLibraryCalls(instance);
        Module();
    }
    return TRUE;
}

std::string CQXPluginForIEModule::ModulePath() {
    std::wstring path;
    if (!ModuleFilePath(&path)) return std::string();
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string utf8(size > 0 ? size : 0, '\0');
    if (size > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), &utf8[0],
                              size, nullptr, nullptr);
    }
    return utf8;
}

HRESULT CQXPluginForIEModule::LoadResource(const char* type, int id, std::string* data) {
    if (data == nullptr) return E_POINTER;
    HRSRC resource = ::FindResourceA(thisModule, MAKEINTRESOURCEA(id), type);
    if (resource == nullptr) return HRESULT_FROM_WIN32(::GetLastError());
    HGLOBAL loaded = ::LoadResource(thisModule, resource);
    const void* bytes = loaded == nullptr ? nullptr : ::LockResource(loaded);
    if (bytes == nullptr) return HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND);
    data->assign(static_cast<const char*>(bytes), ::SizeofResource(thisModule, resource));
    return S_OK;
}

HRESULT CQXPluginForIEModule::RunScript(int resourceId, RegistrarMode mode) {
    std::string script;
    HRESULT hr = LoadResource("REGISTRY", resourceId, &script);
    if (FAILED(hr)) return hr;
    if (mode == RegistrarMode::Unregister && !ScriptLeftSomething(resourceId)) return S_OK;
    // Only a script that names the module needs its path, and only then can the path's length
    // make the step fail.
    const bool namesModule = script.find("%MODULE%") != std::string::npos;
    std::wstring path;
    if (namesModule && !ModuleFilePath(&path)) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);

    ApartmentScope apartment;
    if (FAILED(apartment.Result())) return apartment.Result();
    ComPtr<qxwin::IRegistrar> registrar;
    hr = ::CoCreateInstance(qxwin::kClsidRegistrar, nullptr, CLSCTX_INPROC_SERVER, qxwin::kIidRegistrar,
                            registrar.OutVoid());
    if (FAILED(hr)) return hr;
    hr = registrar->AddReplacement(L"APPID", GuidText(APPID_QXPluginForIE).c_str());
    if (FAILED(hr)) return hr;
    if (namesModule) {
        std::wstring quoted;
        for (wchar_t c : path) {
            quoted += c;
            if (c == L'\'') quoted += L'\'';
        }
        hr = registrar->AddReplacement(L"MODULE", quoted.c_str());
        if (FAILED(hr)) return hr;
    }
    // The script goes to the registrar as text rather than by resource, so that it reads
    // exactly what LoadResource read and checked above.
    const std::wstring text = Widen(script);
    return mode == RegistrarMode::Register ? registrar->StringRegister(text.c_str())
                                           : registrar->StringUnregister(text.c_str());
}

HRESULT CQXPluginForIEModule::LoadModuleTypeLib(ITypeLib** lib) {
    std::wstring path;
    if (!ModuleFilePath(&path)) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    HRESULT hr = ::LoadTypeLibEx(path.c_str(), REGKIND_NONE, lib);
    if (FAILED(hr)) {
        const HRESULT fallback = ::LoadTypeLibEx(WithTlbExtension(path).c_str(), REGKIND_NONE, lib);
        if (SUCCEEDED(fallback)) hr = fallback;
    }
    return hr;
}

HRESULT CQXPluginForIEModule::RegisterModuleTypeLib(ITypeLib* lib) {
    std::wstring path;
    if (!ModuleFilePath(&path)) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    std::wstring directory = path.substr(0, path.find_last_of(L"\\/") + 1);
    return ::RegisterTypeLib(lib, &path[0], directory.empty() ? nullptr : &directory[0]);
}

HRESULT CQXPluginForIEModule::UnregisterModuleTypeLib(const TLIBATTR& attr) {
    // oleaut32 refuses to unregister a library that is not registered (E_INVALIDARG under
    // wine), which would make a second unregistration in a row fail; that one has nothing to do.
    BSTR registeredPath = nullptr;
    if (FAILED(::QueryPathOfRegTypeLib(attr.guid, attr.wMajorVerNum, attr.wMinorVerNum, attr.lcid,
                                       &registeredPath))) {
        return S_OK;
    }
    ::SysFreeString(registeredPath);
    return ::UnRegisterTypeLib(attr.guid, attr.wMajorVerNum, attr.wMinorVerNum, attr.lcid,
                               attr.syskind);
}

STDAPI DllCanUnloadNow() { return Module().CanUnloadNow(); }

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    return Module().GetClassObject(clsid, riid, object);
}

// regsvr32 calls these through frames an exception cannot unwind through on 32-bit Windows.
STDAPI DllRegisterServer() {
    try {
        return Module().RegisterServer();
    } catch (...) {
        return SELFREG_E_CLASS;
    }
}

STDAPI DllUnregisterServer() {
    try {
        return Module().UnregisterServer();
    } catch (...) {
        return SELFREG_E_CLASS;
    }
}
