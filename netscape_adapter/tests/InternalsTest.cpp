// The plugin's internals in-process: what the browser cannot see from outside.
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "Installation.h"
#include "LazyDeviceLibrary.h"
#include "QXPlugin.h"
#include "TestRegistry.h"
#include "nsVantrelQXExchange.h"

// Declared by hand so that the tests can fill a function table in this process and drive the
// plugin through it, without loading the module.
extern "C" NPError NP_GetEntryPoints(NPPluginFuncs* funcs);

namespace {

using qxnetscape::FunctionNotFound;
using qxnetscape::LazyDeviceLibrary;
using qxnetscape::LibraryNotFound;

// The plugin core's handlers for std::exception must let load failures through.
static_assert(!std::is_base_of<std::exception, LibraryNotFound>::value, "");
static_assert(!std::is_base_of<std::exception, FunctionNotFound>::value, "");

// Goes through the entry points, because the rule that a later window is ignored is not in
// QXPlugin::AttachWindow, which would replace the handle.
TEST(PluginInstance, TakesTheFirstNativeWindowOnly) {
    NPPluginFuncs funcs{};
    funcs.size = sizeof(funcs);
    ASSERT_EQ(NP_GetEntryPoints(&funcs), NPERR_NO_ERROR);
    NPP_t instance{nullptr, nullptr};
    ASSERT_EQ(funcs.newp(nullptr, &instance, 1, 0, nullptr, nullptr, nullptr), NPERR_NO_ERROR);
    QXPlugin* plugin = static_cast<QXPlugin*>(instance.pdata);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->Instance(), &instance);

    // A window structure without a native handle is answered with success but not taken, so the
    // instance can still accept the first real window.
    NPWindow noHandle{};
    EXPECT_EQ(funcs.setwindow(&instance, &noHandle), NPERR_NO_ERROR);
    EXPECT_FALSE(plugin->HasWindow());

    NPWindow first{};
    // The handles are arbitrary, distinct values that serve for comparison; no real window stands
    // behind them.
    first.window = reinterpret_cast<void*>(0x10);
    NPWindow second{};
    second.window = reinterpret_cast<void*>(0x20);
    EXPECT_EQ(funcs.setwindow(&instance, &first), NPERR_NO_ERROR);
    EXPECT_EQ(funcs.setwindow(&instance, &second), NPERR_NO_ERROR);
    EXPECT_TRUE(plugin->HasWindow());
    EXPECT_EQ(plugin->Window(), first.window);

    // Detaching must clear both the flag and the handle, since HasWindow reads one and Window the
    // other.
    plugin->DetachWindow();
    EXPECT_FALSE(plugin->HasWindow());
    EXPECT_EQ(plugin->Window(), nullptr);
    EXPECT_EQ(funcs.destroy(&instance, nullptr), NPERR_NO_ERROR);
}

TEST(PluginInstance, DestroyingTheInstanceClearsThePeersOwner) {
    NPP_t instance{nullptr, nullptr};
    QXPlugin* plugin = new QXPlugin(&instance);
    // The cast goes by way of nsIVantrelQXExchange because the peer inherits nsISupports twice,
    // which makes a direct downcast ambiguous.
    nsVantrelQXExchange* peer = static_cast<nsVantrelQXExchange*>(
        static_cast<nsIVantrelQXExchange*>(plugin->ScriptablePeer()));
    EXPECT_EQ(peer->Owner(), plugin);
    // Drops the instance's reference, taking the count from 2 to 1. The peer can still be asked
    // for its owner, and the Release at the end of the test destroys it.
    delete plugin;
    EXPECT_EQ(peer->Owner(), nullptr);
    EXPECT_EQ(peer->Release(), 0u);
}

TEST(BrowserStrings, EachByteBecomesOneCodeUnit) {
    const icu::UnicodeString text = nsVantrelQXExchange::FromBrowserString("Caf\xE9 \x80\xFF");
    // Seven units for seven bytes: four for the word, one for the space and one for each of the
    // last two. Decoding the input as UTF-8 would not keep 0xE9, 0x80 and 0xFF as single units of
    // the same value.
    ASSERT_EQ(text.length(), 7);
    EXPECT_EQ(text.charAt(3), 0x00E9);
    EXPECT_EQ(text.charAt(5), 0x0080);
    EXPECT_EQ(text.charAt(6), 0x00FF);
    EXPECT_TRUE(nsVantrelQXExchange::FromBrowserString(nullptr).isEmpty());
}

// Points the installation at a directory of the test's choice through a registry made afresh for
// each test. The located directory itself outlives the fixture, so a test may find one left by an
// earlier test.
class DeviceLibraryBinding : public ::testing::Test {
protected:
    // A failed assertion here leaves just this helper, and the calling test carries on.
    void Locate(const std::string& directory) {
        registry_.SetInstPath(directory);
        ASSERT_EQ(qxnetscape::LocateInstallation(), NPERR_NO_ERROR);
        ASSERT_EQ(qxnetscape::InstallationDirectory(), directory);
    }
    driver::Registry registry_;
};

// Declared first so that it runs before any installation has been located in this process.
TEST_F(DeviceLibraryBinding, LoadsNothingBeforeAnInstallationIsLocated) {
    // Test order can be changed by filters or shuffling, and the case cannot be checked once a
    // directory is known to the process.
    if (!qxnetscape::InstallationDirectory().empty()) GTEST_SKIP() << "located by an earlier test";
    LazyDeviceLibrary library;
    EXPECT_THROW(library.CreateDeviceManager(nullptr), LibraryNotFound);
}

// One library object serves both attempts, so the second also shows that a missing library does
// not spoil the object for a later try.
TEST_F(DeviceLibraryBinding, MissingLibraryAndMissingFactoryAreToldApart) {
    LazyDeviceLibrary library;
    Locate(registry_.Directory());
    try {
        library.CreateDeviceManager(nullptr);
        ADD_FAILURE() << "bound a library that is not there";
    } catch (const LibraryNotFound& failure) {
        // The failure names the full path that was tried, not just the file name.
        EXPECT_EQ(failure.Library(), registry_.Directory() + "/libdmGantry.so");
        EXPECT_EQ(failure.Message().back(), '.');
    }

    // The second directory gets past loading and fails on the factory lookup, hence the other
    // exception type.
    Locate(QX_STUB_INSTALLATION);
    try {
        library.CreateDeviceManager(nullptr);
        ADD_FAILURE() << "bound a library without the factory";
    } catch (const FunctionNotFound& failure) {
        EXPECT_EQ(failure.Function(), "dmGantry::DeviceManagerFactory::CreateDeviceManager");
    }
}

#ifdef QX_DEVICE_LIBRARY_DIRECTORY
TEST_F(DeviceLibraryBinding, BindsTheFactoryFromTheInstallationDirectory) {
    LazyDeviceLibrary library;
    // A failed attempt binds nothing, so a repaired installation is picked up.
    Locate(QX_STUB_INSTALLATION);
    EXPECT_THROW(library.CreateDeviceManager(nullptr), FunctionNotFound);
    Locate(QX_DEVICE_LIBRARY_DIRECTORY);
    boost::shared_ptr<dmGantry::DeviceManager> manager = library.CreateDeviceManager(nullptr);
    ASSERT_TRUE(manager);
    EXPECT_FALSE(manager->IsMonitoring());

    // Once bound it stays bound, wherever the installation points later.
    Locate(registry_.Directory());
    // The registry's directory holds no device library, as the test above relies on, so success
    // here has to come from the earlier binding.
    EXPECT_TRUE(library.CreateDeviceManager(nullptr));
}
#endif

// Guards against the .idl and the constant drifting apart: a browser that asks for the interface
// by the .idl's identifier would otherwise be refused by QueryInterface.
TEST(TypeInformation, DeclaresTheInterfaceIdentifierTheCodeUses) {
    std::ifstream in(QX_IDL_FILE);
    std::stringstream text;
    text << in.rdbuf();
    std::smatch match;
    const std::string idl = text.str();
    ASSERT_TRUE(std::regex_search(idl, match, std::regex("uuid\\(([0-9a-fA-F-]{36})\\)")));
    const nsIID& iid = kIVantrelQXExchangeIID;
    // Room for 32 hexadecimal digits, four hyphens and the terminator.
    char expected[37];
    std::snprintf(expected, sizeof expected, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  iid.m0, iid.m1, iid.m2, iid.m3[0], iid.m3[1], iid.m3[2], iid.m3[3], iid.m3[4],
                  iid.m3[5], iid.m3[6], iid.m3[7]);
    // The comparison is case-sensitive and the format writes lower case, so the .idl must do so
    // too, although the pattern also matches capitals.
    EXPECT_EQ(match[1].str(), expected);
}

}  // namespace
