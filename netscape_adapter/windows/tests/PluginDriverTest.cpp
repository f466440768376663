// A Netscape-API browser played under wine: npqxplugin.dll loaded with LoadLibrary, its entry
// points found by name, the installation read from the machine registry, and page script
// reaching the scriptable peer through the browser's tables, with no receiver anywhere: the
// loading, start-up and broken installations a browser may meet (WindowsBrowser.h says which
// module and device library are used).
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VersionBlock.h"
#include "WindowsBrowser.h"

namespace {

using namespace driver;

const char kInstallMessage[] = "Could not properly install the plugin; try reinstalling it.";

class PluginDriverTest : public ::testing::Test {
protected:
    // After a fatal failure here googletest skips the test body, so no test calls through a null
    // entry point.
    void SetUp() override { ASSERT_TRUE(Plugin::Get().Loaded()); }

    // Built and destroyed with the fixture, so a test may change or delete the key and the next
    // one still starts from the machine's own value.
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
    NewElement(instance);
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
    // An empty optional is unequal to one holding "", so FileExtents must yield no value at all,
    // not just blank text.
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
        NewElement(instance);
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
    NewElement(instance);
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
    NewElement(instance);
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
    NewElement(instance);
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
