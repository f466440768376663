// A Netscape-API browser played under wine: npqxplugin.dll loaded with LoadLibrary, its entry
// points found by name, the installation read from the machine registry, and page script
// reaching the scriptable peer through the browser's tables. The module is the one named by
// QX_NPQXPLUGIN (a Windows path, such as an installed copy) or npqxplugin.dll beside this
// program, with its plugin module (QX_PLUGIN_MODULE_FILE) beside it; the working device library
// is in QX_DEVICE_LIBRARY_DIR (a Windows path) or the build's directory of dmGantry.dll.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NpApi.h"
#include "ScriptBridge.h"
#include "VersionBlock.h"
#include "nsIVantrelQXExchange.h"

namespace {

// The module's exports and the peer's methods as a browser declares them on Windows, not as
// the plugin does: the system's calling convention (__stdcall on x86), the peer reached as a
// table of functions taking the object first. A plugin that declared them otherwise would
// read its arguments from the wrong places here, as it would in a browser.
typedef NPError(WINAPI* BrowserGetEntryPoints)(NPPluginFuncs* funcs);
typedef NPError(WINAPI* BrowserInitialize)(NPNetscapeFuncs* browser);
typedef NPError(WINAPI* BrowserShutdown)();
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
const PeerFunctions& FunctionsOf(void* peer) { return **static_cast<PeerFunctions**>(peer); }

const char kInstallationKey[] = "SOFTWARE\\Vantrel\\QXWeb";
const char kInstallMessage[] = "Could not properly install the plugin; try reinstalling it.";

std::string Environment(const char* name) {
    char buffer[MAX_PATH];
    const DWORD length = ::GetEnvironmentVariableA(name, buffer, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::string(buffer, length) : std::string();
}

std::string OwnDirectory() {
    char buffer[MAX_PATH];
    const DWORD length = ::GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    std::string path(buffer, length);
    return path.substr(0, path.find_last_of("\\/"));
}

// A directory of the build, named by its path on the host: wine shows the host's root as Z:.
std::string HostDirectory(const char* path) {
    std::string windows = std::string("Z:") + path;
    for (char& c : windows) {
        if (c == '/') c = '\\';
    }
    return windows;
}

std::string PluginPath() {
    const std::string named = Environment("QX_NPQXPLUGIN");
    return named.empty() ? OwnDirectory() + "\\npqxplugin.dll" : named;
}

std::string DeviceLibraryDirectory() {
    const std::string named = Environment("QX_DEVICE_LIBRARY_DIR");
    return named.empty() ? HostDirectory(QX_DEVICE_LIBRARY_DIRECTORY) : named;
}

// The full paths of the files in `directory` whose names match `pattern`.
std::vector<std::string> FilesIn(const std::string& directory, const char* pattern) {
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

bool CopyInto(const std::string& file, const std::string& directory) {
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

std::string Take(char* block) {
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

class PluginDriverTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Plugin::Get().Loaded()); }

    // One embedded element with a window.
    static void New(NPP_t& instance) {
        const NPPluginFuncs& funcs = Plugin::Get().Funcs();
        instance = NPP_t{nullptr, nullptr};
        char type[] = "application/x-vantrelqx";
        ASSERT_EQ(funcs.newp(type, &instance, 1, 0, nullptr, nullptr, nullptr), NPERR_NO_ERROR);
        NPWindow window{};
        window.window = reinterpret_cast<void*>(0x1234);
        window.type = NPWindowTypeWindow;
        ASSERT_EQ(funcs.setwindow(&instance, &window), NPERR_NO_ERROR);
    }

    static int32_t ErrorCount(void* peer) {
        int32_t count = -1;
        EXPECT_EQ(FunctionsOf(peer).GetErrorCount(peer, &count), NS_OK);
        return count;
    }
    static std::string NextError(void* peer) {
        char* text = nullptr;
        EXPECT_EQ(FunctionsOf(peer).GetNextError(peer, &text), NS_OK);
        return Take(text);
    }

    InstallationValue installation_;
};

// As a browser loads a plugin: by full path, from a working directory and a search path of its
// own, with nothing of the installation beside the plugin but its plugin module (this program's
// directory holds ICU, so the test looks at what was loaded rather than only at the load's
// result). ICU is bound from the installation directory and from nowhere else: one without ICU
// reaches script as the installation message, by the peer and by the scriptable object alike.
// It is declared first so that a run of the whole program (the installer's test) also starts
// with it, and it binds nothing, as the broken installations further on need (a working one
// stays bound until NP_Shutdown).
class PluginLoadedAloneTest : public PluginDriverTest {
protected:
    void SetUp() override {
        if (Plugin::Made()) GTEST_SKIP() << "The plugin was loaded by an earlier test.";
        alone_ = OwnDirectory() + "\\npqxplugin-alone";
        ::CreateDirectoryA(alone_.c_str(), nullptr);
        const std::string plugin = PluginPath();
        ASSERT_TRUE(CopyInto(plugin, alone_));
        ASSERT_TRUE(CopyInto(plugin.substr(0, plugin.find_last_of('\\') + 1) + QX_PLUGIN_MODULE_FILE,
                             alone_));
        ::SetEnvironmentVariableA("QX_NPQXPLUGIN", (alone_ + "\\npqxplugin.dll").c_str());
        ASSERT_TRUE(::SetCurrentDirectoryA(elsewhere_.Path().c_str()));
        ::SetEnvironmentVariableA("PATH", "");
        PluginDriverTest::SetUp();
    }

    static bool IcuLoaded() {
        for (const std::string& file : FilesIn(DeviceLibraryDirectory(), "icuuc*.dll")) {
            const std::string name = file.substr(file.find_last_of('\\') + 1);
            if (::GetModuleHandleA(name.c_str()) != nullptr) return true;
        }
        return false;
    }

    std::string alone_;
    TempDirectory elsewhere_;
};

TEST_F(PluginLoadedAloneTest, LoadsWithoutItsInstallationAndBindsIcuOnlyFromIt) {
    EXPECT_FALSE(IcuLoaded()) << "Loading the plugin loaded ICU.";
    TempDirectory withoutIcu;
    ASSERT_TRUE(CopyInto(DeviceLibraryDirectory() + "\\dmGantry.dll", withoutIcu.Path()));
    installation_.Set(withoutIcu.Path());
    ASSERT_EQ(Plugin::Get().Initialize(), NPERR_NO_ERROR);
    EXPECT_FALSE(IcuLoaded()) << "Starting the plugin loaded ICU.";

    NPP_t instance;
    New(instance);
    {
        driver::Script page(driver::ScriptableObjectOf(Plugin::Get().Funcs(), instance));
        ASSERT_NE(page.Object(), nullptr);
        EXPECT_TRUE(page.Call("AddWaypoint", {driver::Number(47.5), driver::Number(8.5),
                                              driver::Text("Home"), driver::Null(),
                                              driver::Int(0)}));
        EXPECT_EQ(page.Count(), 1);
        EXPECT_EQ(page.CallText("GetNextError"), kInstallMessage);
        EXPECT_EQ(page.CallText("GetDeviceModel"), "");
    }
    void* peer = Plugin::Get().Peer(instance);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(FunctionsOf(peer).AttachDevice(peer), NS_OK);
    EXPECT_EQ(ErrorCount(peer), 1);
    EXPECT_EQ(NextError(peer), kInstallMessage);
    EXPECT_FALSE(IcuLoaded()) << "ICU was loaded from outside the installation directory.";
    EXPECT_EQ(Plugin::Get().Funcs().destroy(&instance, nullptr), NPERR_NO_ERROR);
    FunctionsOf(peer).Release(peer);
    EXPECT_EQ(Plugin::Get().Shutdown(), NPERR_NO_ERROR);
}

// What a browser reads from the DLL when it scans for plugins, before loading it.
TEST_F(PluginDriverTest, TheVersionBlockNamesTheMimeTypeAndNoFileExtension) {
    const std::string plugin = PluginPath();
    const struct {
        const char* name;
        std::optional<std::string> value;
    } entries[] = {
        {"MIMEType", "application/x-vantrelqx"},
        {"FileOpenName", "Vantrel GPS Link"},
        {"FileDescription", "Vantrel GPS Link"},
        {"ProductName", "Vantrel GPS Link"},
        {"CompanyName", "Vantrel"},
        {"FileVersion", "1, 0, 0, 1"},
        {"OriginalFilename", "npqxplugin.dll"},
        {"FileExtents", std::nullopt},
    };
    for (const auto& e : entries) {
        EXPECT_EQ(driver::VersionString(plugin, e.name), e.value) << e.name;
    }
}

TEST_F(PluginDriverTest, StartUpFindsTheInstallationInTheRegistry) {
    TempDirectory directory;
    const std::string file = directory.Path() + "\\file";
    HANDLE handle = ::CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    ::CloseHandle(handle);

    EXPECT_EQ(Plugin::Get().Initialize(0x0113), NPERR_INCOMPATIBLE_VERSION_ERROR);
    installation_.RemoveKey();
    EXPECT_EQ(Plugin::Get().Initialize(), NPERR_GENERIC_ERROR) << "without the key";
    const struct {
        std::string value;
        NPError result;
    } cases[] = {
        {"", NPERR_GENERIC_ERROR},
        {file, NPERR_GENERIC_ERROR},
        {directory.Path() + "\\missing", NPERR_GENERIC_ERROR},
        {directory.Path(), NPERR_NO_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("InstPath '" + c.value + "'");
        installation_.Set(c.value);
        EXPECT_EQ(Plugin::Get().Initialize(), c.result);
    }
    // The browser's own library search path is left alone: the device library is loaded by
    // its full path, its imports found beside it for that load only.
    char searched[MAX_PATH] = {};
    ::GetDllDirectoryA(MAX_PATH, searched);
    EXPECT_EQ(std::string(searched), "") << "The plugin changed the browser's DLL directory.";
    EXPECT_EQ(Plugin::Get().Shutdown(), NPERR_NO_ERROR);
}

// Binding fails without binding anything, so one process can meet the broken installations
// first and a working one last.
TEST_F(PluginDriverTest, BrokenInstallationsReachScriptAsOneMessageAndAWorkingOneBinds) {
    // ICU (the text library the plugin itself binds) and the device library from the
    // working installation, put together as a broken installation would leave them.
    const std::vector<std::string> icu = FilesIn(DeviceLibraryDirectory(), "icu*.dll");
    ASSERT_FALSE(icu.empty()) << "No ICU in " << DeviceLibraryDirectory();
    TempDirectory empty;
    TempDirectory withoutIcu;
    ASSERT_TRUE(CopyInto(DeviceLibraryDirectory() + "\\dmGantry.dll", withoutIcu.Path()));
    TempDirectory stub;
    ASSERT_TRUE(::CopyFileA(HostDirectory(QX_STUB_LIBRARY).c_str(),
                            (stub.Path() + "\\dmGantry.dll").c_str(), FALSE));
    for (const std::string& file : icu) ASSERT_TRUE(CopyInto(file, stub.Path())) << file;
    const struct {
        const char* what;
        std::string directory;
    } broken[] = {
        {"an empty installation directory", empty.Path()},
        {"the device library without ICU", withoutIcu.Path()},
        {"a device library without the factory", stub.Path()},
    };
    for (const auto& b : broken) {
        SCOPED_TRACE(b.what);
        installation_.Set(b.directory);
        ASSERT_EQ(Plugin::Get().Initialize(), NPERR_NO_ERROR);
        NPP_t instance;
        New(instance);
        void* peer = Plugin::Get().Peer(instance);
        ASSERT_NE(peer, nullptr);
        EXPECT_EQ(FunctionsOf(peer).AttachDevice(peer), NS_OK);
        EXPECT_EQ(ErrorCount(peer), 1);
        EXPECT_EQ(NextError(peer), kInstallMessage);
        EXPECT_EQ(NextError(peer), kInstallMessage) << "The message is not kept.";
        EXPECT_EQ(Plugin::Get().Funcs().destroy(&instance, nullptr), NPERR_NO_ERROR);
        FunctionsOf(peer).Release(peer);
    }

    installation_.Set(DeviceLibraryDirectory());
    ASSERT_EQ(Plugin::Get().Initialize(), NPERR_NO_ERROR);
    NPP_t instance;
    New(instance);
    void* peer = Plugin::Get().Peer(instance);
    ASSERT_NE(peer, nullptr);
    // No receiver is plugged in: the facade says so in a message of its own.
    EXPECT_EQ(FunctionsOf(peer).AttachDevice(peer), NS_OK);
    EXPECT_EQ(ErrorCount(peer), 1);
    const std::string message = NextError(peer);
    EXPECT_NE(message, kInstallMessage);
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(ErrorCount(peer), 0);
    EXPECT_EQ(Plugin::Get().Funcs().destroy(&instance, nullptr), NPERR_NO_ERROR);
    FunctionsOf(peer).Release(peer);
}

TEST_F(PluginDriverTest, ThePeerOutlivesItsInstanceAndEveryBlockIsHandedBack) {
    TempDirectory directory;
    installation_.Set(directory.Path());
    ASSERT_EQ(Plugin::Get().Initialize(), NPERR_NO_ERROR);
    const NPPluginFuncs& funcs = Plugin::Get().Funcs();
    EXPECT_EQ(Plugin::Get().GetEntryPoints(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    EXPECT_EQ(funcs.version, 19);

    NPP_t instance;
    New(instance);
    EXPECT_EQ(funcs.setwindow(&instance, nullptr), NPERR_GENERIC_ERROR);
    EXPECT_EQ(funcs.writeready(nullptr, nullptr), 0x0FFFFFFF);
    EXPECT_EQ(funcs.write(&instance, nullptr, 0, 77, nullptr), 77);

    void* peer = Plugin::Get().Peer(instance);
    ASSERT_NE(peer, nullptr);
    void* again = nullptr;
    EXPECT_EQ(funcs.getvalue(&instance, NPPVpluginScriptableInstance, &again), NPERR_NO_ERROR);
    EXPECT_EQ(again, peer);
    FunctionsOf(again).Release(again);

    const PeerFunctions& call = FunctionsOf(peer);
    char* version = nullptr;
    EXPECT_EQ(call.GetPluginVersion(peer, &version), NS_OK);
    EXPECT_EQ(Allocator::blocks[version], 36u);
    EXPECT_EQ(Take(version), "1.0, Firefox (Win32), Build 135821");
    EXPECT_EQ(call.AddWaypoint(peer, 45.0, -70.0, nullptr, "comment", 0), NS_ERROR_INVALID_ARG);
    EXPECT_EQ(call.AddGeocache(peer, "GC1", nullptr, 45.0, -70.0, nullptr, nullptr, nullptr,
                               nullptr, 0),
              NS_ERROR_INVALID_ARG);
    EXPECT_EQ(ErrorCount(peer), 0);

    // The class information, through the browser's declaration of its first ten slots.
    struct ClassInfoFunctions {
        nsresult(__stdcall* QueryInterface)(void*, const nsIID*, void**);
        uint32_t(__stdcall* AddRef)(void*);
        uint32_t(__stdcall* Release)(void*);
        void* notCalled[5];
        nsresult(__stdcall* GetImplementationLanguage)(void*, uint32_t*);
        nsresult(__stdcall* GetFlags)(void*, uint32_t*);
    };
    void* info = nullptr;
    ASSERT_EQ(call.QueryInterface(peer, &kIClassInfoIID, &info), NS_OK);
    const ClassInfoFunctions& infoCall = **static_cast<ClassInfoFunctions**>(info);
    uint32_t flags = 0, language = 0;
    EXPECT_EQ(infoCall.GetFlags(info, &flags), NS_OK);
    EXPECT_EQ(flags, 24u);
    EXPECT_EQ(infoCall.GetImplementationLanguage(info, &language), NS_OK);
    EXPECT_EQ(language, 1u);
    infoCall.Release(info);

    EXPECT_EQ(funcs.destroy(&instance, nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(instance.pdata, nullptr);
    // Script still holds the peer, which works on without its instance.
    version = nullptr;
    EXPECT_EQ(call.GetPluginVersion(peer, &version), NS_OK);
    EXPECT_EQ(Take(version), "1.0, Firefox (Win32), Build 135821");
    EXPECT_EQ(call.Release(peer), 0u);
    EXPECT_EQ(Plugin::Get().Shutdown(), NPERR_NO_ERROR);
    EXPECT_TRUE(Allocator::blocks.empty()) << "Blocks from the browser's allocator are left.";
}

// The script bridge, as current browsers script the plugin: every method by name, with the
// results the peer gives for the same calls and one message queue shared with it, and every
// object and block back with the browser at the end. The installation is an empty folder;
// if an earlier test of this process bound the device library already, that binding stays
// (as in a browser), so the attach ends either in the installation message or in "no device".
TEST_F(PluginDriverTest, ScriptBridgeCallsEveryMethodByNameWithThePeersResults) {
    TempDirectory empty;
    installation_.Set(empty.Path());
    ASSERT_EQ(Plugin::Get().Initialize(), NPERR_NO_ERROR);
    NPP_t instance;
    New(instance);
    const NPPluginFuncs& funcs = Plugin::Get().Funcs();
    {
        driver::Script page(driver::ScriptableObjectOf(funcs, instance));
        ASSERT_NE(page.Object(), nullptr);
        for (const char* name : {"GetPluginVersion", "GetErrorCount", "GetNextError",
                                 "GetDeviceModel", "AttachDevice", "UnattachDevice",
                                 "AddWaypoint", "AddGeocache"}) {
            EXPECT_TRUE(page.Has(name)) << name;
        }
        EXPECT_FALSE(page.Has("attachDevice"));
        EXPECT_FALSE(page.HasProperty("GetErrorCount"));
        EXPECT_EQ(page.CallText("GetPluginVersion"), "1.0, Firefox (Win32), Build 135821");
        EXPECT_EQ(page.Count(), 0);
        EXPECT_EQ(page.CallText("GetDeviceModel"), "");
        // A call script could not have meant is refused before anything happens; then the
        // installation without a device library shows.
        EXPECT_FALSE(page.Call("AddWaypoint", {driver::Number(1.5), driver::Int(2),
                                               driver::Null(), driver::Null(), driver::Int(0)}));
        EXPECT_EQ(page.Count(), 0);
        ASSERT_TRUE(page.Call("AttachDevice"));
        EXPECT_EQ(page.Count(), 1);

        void* peer = Plugin::Get().Peer(instance);
        ASSERT_NE(peer, nullptr);
        EXPECT_EQ(ErrorCount(peer), 1) << "script's two ways share one element";
        const std::string message = page.CallText("GetNextError");
        EXPECT_FALSE(message.empty());
        if (message == kInstallMessage) {
            EXPECT_EQ(NextError(peer), kInstallMessage) << "the message is kept";
            EXPECT_EQ(page.Count(), 1);
        } else {
            EXPECT_EQ(ErrorCount(peer), 0) << "the message the object took is gone for the peer";
        }
        FunctionsOf(peer).Release(peer);

        EXPECT_EQ(funcs.destroy(&instance, nullptr), NPERR_NO_ERROR);
        EXPECT_EQ(page.CallText("GetPluginVersion"), "1.0, Firefox (Win32), Build 135821")
            << "the object outlives its element";
        EXPECT_EQ(driver::ScriptBridge::Live(), 1);
    }
    EXPECT_EQ(driver::ScriptBridge::Live(), 0) << "the object was not released in balance";
    EXPECT_EQ(Plugin::Get().Shutdown(), NPERR_NO_ERROR);
    EXPECT_TRUE(Allocator::blocks.empty()) << "Blocks from the browser's allocator are left.";
}

}  // namespace
