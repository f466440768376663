// npqxplugin.dll, the module browsers load: a loader that imports only Windows' own DLLs and
// hands the three exports to the plugin module beside it (QX_PLUGIN_MODULE_FILE).
//
// A browser loads a plugin with a plain LoadLibrary of its full path, which resolves the
// plugin's load-time imports from the browser's search path and never from the plugin's folder.
// The plugin module imports the compiler's runtime on 32-bit Windows (libgcc_s_dw2-1.dll, shared
// with the device library so that its contract errors can be caught; cmake/WindowsBuild.cmake),
// so it is loaded here by full path with the altered search order, which finds those beside it
// for this load only. The loader itself is compiled without exceptions or run-time type
// information and linked with the static libgcc, so it needs no C++ runtime at all.
//
// The browser calls every export on its main thread, so the state below needs no lock. The
// plugin module is loaded by the first NP_GetEntryPoints or NP_Initialize and released once its
// NP_Shutdown has returned: after that a browser calls nothing of the plugin's again until it
// loads the plugin anew and asks for its entry points (that is also when the single module of
// earlier versions was unloaded). It is never released from DllMain, where its own teardown
// would run under the loader lock; a browser that unloads the plugin without NP_Shutdown leaves
// it loaded, unused, until the process ends. If it cannot be loaded, each export answers
// NPERR_MODULE_LOAD_FAILED_ERROR and the reason goes to the debugger output as a sentence.
#include <windows.h>

#include "NpApi.h"

namespace {

const wchar_t kPluginModuleFile[] = QX_PLUGIN_MODULE_FILE;
// The longest path Windows has, in UTF-16 code units, with its terminator.
const DWORD kLongestPath = 32768;

struct PluginModule {
    HMODULE handle;
    NP_GetEntryPointsFunc getEntryPoints;
    NP_InitializeFunc initialize;
    NP_ShutdownFunc shutdown;
};

PluginModule plugin;
// Whether the last attempt to load the plugin module failed (NP_Shutdown's answer then).
bool loadFailed = false;
wchar_t modulePath[kLongestPath];

// One sentence to the debugger output: `pattern` in FormatMessage's syntax with its inserts.
void Explain(const wchar_t* pattern, const DWORD_PTR* inserts) {
    wchar_t* sentence = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY,
        pattern, 0, 0, reinterpret_cast<LPWSTR>(&sentence), 0,
        reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(inserts)));
    ::OutputDebugStringW(length > 0 ? sentence : pattern);
    if (sentence != nullptr) ::LocalFree(sentence);
}

// Why `error` happened, as the system words it, without its closing period and line break; an
// empty text when the system has no words for it. Freed with LocalFree.
wchar_t* SystemReason(DWORD error) {
    wchar_t* reason = nullptr;
    DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                        FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                    nullptr, error, 0, reinterpret_cast<LPWSTR>(&reason), 0,
                                    nullptr);
    if (length == 0 || reason == nullptr) {
        reason = static_cast<wchar_t*>(::LocalAlloc(LMEM_ZEROINIT, sizeof(wchar_t)));
        return reason;
    }
    while (length > 0 && (reason[length - 1] == L'\r' || reason[length - 1] == L'\n' ||
                          reason[length - 1] == L' ' || reason[length - 1] == L'.'))
        reason[--length] = 0;
    return reason;
}

void ExplainLoadFailure(const wchar_t* what, DWORD error) {
    wchar_t* reason = SystemReason(error);
    const DWORD_PTR inserts[] = {reinterpret_cast<DWORD_PTR>(what),
                                 reinterpret_cast<DWORD_PTR>(reason ? reason : L""),
                                 static_cast<DWORD_PTR>(error)};
    Explain(L"Vantrel GPS Link could not load its plugin module %1: %2 (error %3!lu!).", inserts);
    if (reason != nullptr) ::LocalFree(reason);
}

// The plugin module's full path: this module's folder and the plugin module's name. Paths
// may hold any character, so they are read and loaded in UTF-16 throughout.
bool PluginModulePath() {
    HMODULE self = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                  GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR>(&PluginModulePath), &self)) {
        ExplainLoadFailure(kPluginModuleFile, ::GetLastError());
        return false;
    }
    const DWORD length = ::GetModuleFileNameW(self, modulePath, kLongestPath);
    if (length == 0 || length >= kLongestPath) {
        ExplainLoadFailure(kPluginModuleFile, length == 0 ? ::GetLastError()
                                                          : ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    DWORD folderEnd = length;
    while (folderEnd > 0 && modulePath[folderEnd - 1] != L'\\' && modulePath[folderEnd - 1] != L'/')
        --folderEnd;
    const DWORD nameLength = sizeof kPluginModuleFile / sizeof kPluginModuleFile[0];
    if (folderEnd + nameLength > kLongestPath) {
        ExplainLoadFailure(kPluginModuleFile, ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    for (DWORD i = 0; i < nameLength; ++i) modulePath[folderEnd + i] = kPluginModuleFile[i];
    return true;
}

FARPROC EntryPoint(HMODULE module, const char* name, const wchar_t* wideName) {
    FARPROC entry = ::GetProcAddress(module, name);
    if (entry == nullptr) {
        const DWORD_PTR inserts[] = {reinterpret_cast<DWORD_PTR>(modulePath),
                                     reinterpret_cast<DWORD_PTR>(wideName)};
        Explain(L"Vantrel GPS Link could not use its plugin module %1, which has no entry point %2.",
                inserts);
    }
    return entry;
}

template <class Function>
Function As(FARPROC entry) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(entry));
}

bool EnsureLoaded() {
    if (plugin.handle != nullptr) return true;
    loadFailed = true;
    if (!PluginModulePath()) return false;
    HMODULE handle = ::LoadLibraryExW(modulePath, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (handle == nullptr) {
        ExplainLoadFailure(modulePath, ::GetLastError());
        return false;
    }
    FARPROC getEntryPoints = EntryPoint(handle, "NP_GetEntryPoints", L"NP_GetEntryPoints");
    FARPROC initialize = EntryPoint(handle, "NP_Initialize", L"NP_Initialize");
    FARPROC shutdown = EntryPoint(handle, "NP_Shutdown", L"NP_Shutdown");
    if (getEntryPoints == nullptr || initialize == nullptr || shutdown == nullptr) {
        ::FreeLibrary(handle);
        return false;
    }
    plugin.handle = handle;
    plugin.getEntryPoints = As<NP_GetEntryPointsFunc>(getEntryPoints);
    plugin.initialize = As<NP_InitializeFunc>(initialize);
    plugin.shutdown = As<NP_ShutdownFunc>(shutdown);
    loadFailed = false;
    return true;
}

}  // namespace

// The exports are named in npqxplugin.def.
extern "C" NPError QX_NP_ENTRY_CALL NP_GetEntryPoints(NPPluginFuncs* funcs) {
    if (!EnsureLoaded()) return NPERR_MODULE_LOAD_FAILED_ERROR;
    return plugin.getEntryPoints(funcs);
}

extern "C" NPError QX_NP_ENTRY_CALL NP_Initialize(NPNetscapeFuncs* browser) {
    if (!EnsureLoaded()) return NPERR_MODULE_LOAD_FAILED_ERROR;
    return plugin.initialize(browser);
}

extern "C" NPError QX_NP_ENTRY_CALL NP_Shutdown() {
    if (plugin.handle == nullptr)
        return loadFailed ? NPERR_MODULE_LOAD_FAILED_ERROR : NPERR_NO_ERROR;
    const NPError result = plugin.shutdown();
    ::FreeLibrary(plugin.handle);
    plugin = PluginModule();
    return result;
}
