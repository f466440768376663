// A Netscape-API browser on Windows as the test drivers play it: the plugin's exports and the
// scriptable peer declared as a browser declares them, the browser's counting allocator, the
// installation value in the machine registry, the plugin loaded once per process by full path,
// and the build's directories as Windows paths. The module is the one named by QX_NPQXPLUGIN
// (a Windows path, such as an installed copy) or npqxplugin.dll beside the program, with its
// plugin module beside it; the working device library is in QX_DEVICE_LIBRARY_DIR (a Windows
// path) or the build's directory of dmGantry.dll (QX_DEVICE_LIBRARY_DIRECTORY). One thread: the
// browser's main thread.
#ifndef QX_NETSCAPE_WINDOWS_TESTS_WINDOWS_BROWSER_H
#define QX_NETSCAPE_WINDOWS_TESTS_WINDOWS_BROWSER_H

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BrowserExports.h"
#include "NpApi.h"
#include "ScriptBridge.h"
#include "nsIVantrelQXExchange.h"

namespace driver {

// The peer's methods as a browser declares them on Windows (the exports are in
// BrowserExports.h): the system's calling convention, the peer reached as a table of functions
// taking the object first.
struct PeerFunctions {
    nsresult(__stdcall* QueryInterface)(void* self, const nsIID* iid, void** result);
    uint32_t(__stdcall* AddRef)(void* self);
    uint32_t(__stdcall* Release)(void* self);
    nsresult(__stdcall* GetPluginVersion)(void* self, char** result);
    nsresult(__stdcall* GetErrorCount)(void* self, int32_t* result);
    nsresult(__stdcall* GetNextError)(void* self, char** result);
    nsresult(__stdcall* GetDeviceModel)(void* self, char** result);
    nsresult(__stdcall* AttachDevice)(void* self);
    nsresult(__stdcall* UnattachDevice)(void* self);
    nsresult(__stdcall* AddWaypoint)(void* self, double latitude, double longitude,
                                     const char* label, const char* cmt, int32_t found);
    nsresult(__stdcall* AddGeocache)(void* self, const char* id, const char* label,
                                     double latitude, double longitude, const char* type,
                                     const char* cmt_header, const char* cmt_body,
                                     const char* cmt_footer, int32_t found);
};
inline const PeerFunctions& FunctionsOf(void* peer) { return **static_cast<PeerFunctions**>(peer); }

inline constexpr char kInstallationKey[] = "SOFTWARE\\Vantrel\\QXWeb";

inline std::string Environment(const char* name) {
    char buffer[MAX_PATH];
    const DWORD length = ::GetEnvironmentVariableA(name, buffer, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::string(buffer, length) : std::string();
}

inline std::string OwnDirectory() {
    char buffer[MAX_PATH];
    const DWORD length = ::GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    std::string path(buffer, length);
    return path.substr(0, path.find_last_of("\\/"));
}

// A directory of the build, named by its path on the host: wine shows the host's root as Z:.
inline std::string HostDirectory(const char* path) {
    std::string windows = std::string("Z:") + path;
    for (char& c : windows) {
        if (c == '/') c = '\\';
    }
    return windows;
}

inline std::string PluginPath() {
    const std::string named = Environment("QX_NPQXPLUGIN");
    return named.empty() ? OwnDirectory() + "\\npqxplugin.dll" : named;
}

inline std::string DeviceLibraryDirectory() {
    const std::string named = Environment("QX_DEVICE_LIBRARY_DIR");
    return named.empty() ? HostDirectory(QX_DEVICE_LIBRARY_DIRECTORY) : named;
}

// The full paths of the files in `directory` whose names match `pattern`.
inline std::vector<std::string> FilesIn(const std::string& directory, const char* pattern) {
    std::vector<std::string> files;
    WIN32_FIND_DATAA found;
    HANDLE search = ::FindFirstFileA((directory + "\\" + pattern).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return files;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            files.push_back(directory + "\\" + found.cFileName);
    } while (::FindNextFileA(search, &found));
    ::FindClose(search);
    return files;
}

inline bool CopyInto(const std::string& file, const std::string& directory) {
    const std::string name = file.substr(file.find_last_of("\\/") + 1);
    return ::CopyFileA(file.c_str(), (directory + "\\" + name).c_str(), FALSE) != FALSE;
}

// An empty directory of its own, removed with what is in it.
class TempDirectory {
public:
    TempDirectory() {
        char base[MAX_PATH];
        ::GetTempPathA(MAX_PATH, base);
        path_ = std::string(base) + "qx-npqxplugin-" + std::to_string(::GetCurrentProcessId()) +
                "-" + std::to_string(counter_++);
        ::CreateDirectoryA(path_.c_str(), nullptr);
    }
    ~TempDirectory() {
        for (const std::string& file : FilesIn(path_, "*")) ::DeleteFileA(file.c_str());
        ::RemoveDirectoryA(path_.c_str());
    }
    const std::string& Path() const { return path_; }

private:
    static inline int counter_ = 0;
    std::string path_;
};

// HKEY_LOCAL_MACHINE\SOFTWARE\Vantrel\QXWeb as the test sets it; what was there before (an
// installed copy's value) comes back afterwards.
class InstallationValue {
public:
    InstallationValue() {
        HKEY key = nullptr;
        if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kInstallationKey, 0, KEY_READ, &key) ==
            ERROR_SUCCESS) {
            char buffer[1024];
            DWORD size = sizeof buffer - 1;
            DWORD type = 0;
            if (::RegQueryValueExA(key, "InstPath", nullptr, &type,
                                   reinterpret_cast<BYTE*>(buffer), &size) == ERROR_SUCCESS &&
                type == REG_SZ) {
                buffer[size] = 0;
                saved_ = buffer;
                hadValue_ = true;
            }
            ::RegCloseKey(key);
            hadKey_ = true;
        }
    }
    ~InstallationValue() {
        if (hadValue_) {
            Set(saved_);
        } else if (hadKey_) {
            RemoveValue();
        } else {
            ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, kInstallationKey);
        }
    }
    void Set(const std::string& path) {
        HKEY key = nullptr;
        ASSERT_EQ(::RegCreateKeyExA(HKEY_LOCAL_MACHINE, kInstallationKey, 0, nullptr, 0,
                                    KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ::RegSetValueExA(key, "InstPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                         static_cast<DWORD>(path.size() + 1));
        ::RegCloseKey(key);
    }
    void RemoveKey() {
        RemoveValue();
        ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, kInstallationKey);
    }

private:
    void RemoveValue() {
        HKEY key = nullptr;
        if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kInstallationKey, 0, KEY_ALL_ACCESS, &key) ==
            ERROR_SUCCESS) {
            ::RegDeleteValueA(key, "InstPath");
            ::RegCloseKey(key);
        }
    }
    bool hadKey_ = false;
    bool hadValue_ = false;
    std::string saved_;
};

// The browser's allocator, which remembers every block it hands out until it is freed.
struct Allocator {
    static void* Alloc(uint32_t size) {
        void* block = std::malloc(size ? size : 1);
        blocks[block] = size;
        return block;
    }
    static void Free(void* block) {
        EXPECT_EQ(blocks.erase(block), 1u) << "The plugin freed a block the browser never gave.";
        std::free(block);
    }
    static inline std::map<void*, uint32_t> blocks;
};

inline std::string Take(char* block) {
    if (block == nullptr) return "<null>";
    std::string text(block);
    Allocator::Free(block);
    return text;
}

// The plugin as the browser loads it: once per process.
class Plugin {
public:
    static Plugin& Get() {
        static Plugin plugin;
        made_ = true;
        return plugin;
    }
    // Whether an earlier test of this process loaded the plugin already.
    static bool Made() { return made_; }
    bool Loaded() const { return initialize_ != nullptr; }

    NPError Initialize(uint16_t version = 27) {
        // After NP_Shutdown a browser loads the plugin anew and asks for its entry points
        // first: the table it had belongs to a plugin module that is gone.
        if (shutDown_) {
            shutDown_ = false;
            funcs_ = NPPluginFuncs{};
            funcs_.size = sizeof funcs_;
            EXPECT_EQ(getEntryPoints_(&funcs_), NPERR_NO_ERROR);
        }
        NPNetscapeFuncs table{};
        table.size = sizeof table;
        table.version = version;
        table.memalloc = &Allocator::Alloc;
        table.memfree = &Allocator::Free;
        driver::ScriptBridge::Fill(table);
        return initialize_(&table);
    }
    NPError GetEntryPoints(NPPluginFuncs* funcs) { return getEntryPoints_(funcs); }
    NPError Shutdown() {
        shutDown_ = true;
        return shutdown_();
    }
    const NPPluginFuncs& Funcs() const { return funcs_; }

    // What the browser does when script first touches the element. The peer is reached
    // through the browser's own declaration of its functions (FunctionsOf).
    void* Peer(NPP_t& instance) {
        nsIID* iid = nullptr;
        EXPECT_EQ(funcs_.getvalue(&instance, NPPVpluginScriptableIID, &iid), NPERR_NO_ERROR);
        if (iid == nullptr) return nullptr;
        EXPECT_EQ(Allocator::blocks[iid], 16u);
        nsISupports* object = nullptr;
        EXPECT_EQ(funcs_.getvalue(&instance, NPPVpluginScriptableInstance, &object),
                  NPERR_NO_ERROR);
        void* peer = nullptr;
        if (object != nullptr) {
            EXPECT_EQ(FunctionsOf(object).QueryInterface(object, iid, &peer), NS_OK);
            FunctionsOf(object).Release(object);
        }
        Allocator::Free(iid);
        return peer;
    }

private:
    Plugin() {
        // As browsers load plugins: the libraries the plugin imports are found beside it.
        module_ = ::LoadLibraryExA(PluginPath().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (module_ == nullptr) {
            ADD_FAILURE() << "The plugin " << PluginPath() << " did not load (error "
                          << ::GetLastError() << ").";
            return;
        }
        getEntryPoints_ = reinterpret_cast<BrowserGetEntryPoints>(
            reinterpret_cast<void*>(::GetProcAddress(module_, "NP_GetEntryPoints")));
        initialize_ = reinterpret_cast<BrowserInitialize>(
            reinterpret_cast<void*>(::GetProcAddress(module_, "NP_Initialize")));
        shutdown_ = reinterpret_cast<BrowserShutdown>(
            reinterpret_cast<void*>(::GetProcAddress(module_, "NP_Shutdown")));
        if (!getEntryPoints_ || !initialize_ || !shutdown_) {
            ADD_FAILURE() << "The plugin lacks one of its three entry points.";
            initialize_ = nullptr;
            return;
        }
        funcs_.size = sizeof funcs_;
        EXPECT_EQ(getEntryPoints_(&funcs_), NPERR_NO_ERROR);
    }

    static inline bool made_ = false;
    bool shutDown_ = false;
    HMODULE module_ = nullptr;
    BrowserGetEntryPoints getEntryPoints_ = nullptr;
    BrowserInitialize initialize_ = nullptr;
    BrowserShutdown shutdown_ = nullptr;
    NPPluginFuncs funcs_{};
};

// One embedded element with a window, as the page's <embed> makes it.
inline void NewElement(NPP_t& instance) {
    const NPPluginFuncs& funcs = Plugin::Get().Funcs();
    instance = NPP_t{nullptr, nullptr};
    char type[] = "application/x-vantrelqx";
    ASSERT_EQ(funcs.newp(type, &instance, 1, 0, nullptr, nullptr, nullptr), NPERR_NO_ERROR);
    NPWindow window{};
    window.window = reinterpret_cast<void*>(0x1234);
    window.type = NPWindowTypeWindow;
    ASSERT_EQ(funcs.setwindow(&instance, &window), NPERR_NO_ERROR);
}

inline int32_t ErrorCount(void* peer) {
    int32_t count = -1;
    EXPECT_EQ(FunctionsOf(peer).GetErrorCount(peer, &count), NS_OK);
    return count;
}

inline std::string NextError(void* peer) {
    char* text = nullptr;
    EXPECT_EQ(FunctionsOf(peer).GetNextError(peer, &text), NS_OK);
    return Take(text);
}

}  // namespace driver

#endif
