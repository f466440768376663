/*
 * Runs registrar scripts against a private registry file and reads the outcome back through a
 * separate store. The fixture points QX_REGISTRY_FILE at a fresh temporary directory before each
 * test, so results never mix. Most tests register the sample script, some alter the registry in
 * between, then register again or unregister and compare what is left. The remaining ones feed in
 * bad scripts, an overlong path or a damaged file and expect an error with nothing changed.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "com/Registrar.h"
#include "registry/Registry.h"

namespace {

using qxreg::Root;
using qxreg::Store;

// Covers the forms the tests rely on: quoted and bare key names, default values after the equals
// sign, named values after val, text (s) and number (d) types, and %NAME% replacements. The CLSID
// key is marked NoRemove because other classes share it, while the class's own key is ForceRemove
// and is rebuilt on each registration.
const char kScript[] = R"(
HKCR
{
    Sample.Thing.1 = s 'Sample Thing'
    {
        CLSID = s '{11111111-2222-3333-4444-555555555555}'
    }
    NoRemove CLSID
    {
        ForceRemove {11111111-2222-3333-4444-555555555555} = s 'Sample Thing'
        {
            val AppID = s '%APPID%'
            ForceRemove 'Programmable'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
        }
    }
}
HKLM
{
    NoRemove SOFTWARE
    {
        NoRemove 'Some Objects'
        {
            ForceRemove '{11111111-2222-3333-4444-555555555555}' = s 'Thing'
            {
                val 'NoExplorer' = d '1'
            }
        }
    }
}
)";

const std::string kClass = "CLSID\\{11111111-2222-3333-4444-555555555555}";

class RegistrarTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so this must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/qxrgs-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::setenv("QX_REGISTRY_FILE", (dir_ + "/registry.reg").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("QX_REGISTRY_FILE");
        std::system(("rm -rf " + dir_).c_str());
    }
    // The default path holds an apostrophe, which would end a quoted script string early unless
    // MakeModuleReplacement doubles it. A path it rejects returns here, before the script runs.
    HRESULT Run(RegistrarMode mode, const std::string& module = "/opt/it's/m.so") {
        std::string value;
        HRESULT hr = MakeModuleReplacement(module, &value);
        if (FAILED(hr)) return hr;
        return RunRegistrarScript(kScript, mode, {{"MODULE", value}, {"APPID", "{APP}"}});
    }
    std::string dir_;
};

TEST_F(RegistrarTest, RegistrationWritesKeysValuesAndReplacements) {
    ASSERT_EQ(Run(RegistrarMode::Register), S_OK);
    Store reg(Store::Mode::Read);
    EXPECT_EQ(reg.QueryString(Root::ClassesRoot, "Sample.Thing.1", ""), "Sample Thing");
    EXPECT_EQ(reg.QueryString(Root::ClassesRoot, "Sample.Thing.1\\CLSID", ""),
              "{11111111-2222-3333-4444-555555555555}");
    EXPECT_EQ(reg.QueryString(Root::ClassesRoot, kClass, "AppID"), "{APP}");
    EXPECT_TRUE(reg.KeyExists(Root::ClassesRoot, kClass + "\\Programmable"));
    // The doubled apostrophe of the replacement reads back as one.
    EXPECT_EQ(reg.QueryString(Root::ClassesRoot, kClass + "\\InprocServer32", ""), "/opt/it's/m.so");
    EXPECT_EQ(reg.QueryString(Root::ClassesRoot, kClass + "\\InprocServer32", "ThreadingModel"),
              "Apartment");
    // The script's text '1' must be stored as a number, so it is read back with the numeric query.
    EXPECT_EQ(reg.QueryDword(Root::LocalMachine,
                             "SOFTWARE\\Some Objects\\{11111111-2222-3333-4444-555555555555}",
                             "NoExplorer"),
              1u);
}

TEST_F(RegistrarTest, ReRegistrationRecreatesForceRemoveKeysWithoutStaleValues) {
    ASSERT_EQ(Run(RegistrarMode::Register), S_OK);
    {
        // The braces end this store's life before the next registration opens the registry itself.
        Store reg(Store::Mode::Write);
        reg.SetString(Root::ClassesRoot, kClass, "Stale", "old");
        reg.SetString(Root::ClassesRoot, kClass + "\\Leftover", "", "old");
        reg.SetString(Root::ClassesRoot, "CLSID\\{OTHER}", "", "someone else's");
        reg.Commit();
    }
    ASSERT_EQ(Run(RegistrarMode::Register, "/new/m.so"), S_OK);
    Store reg(Store::Mode::Read);
    EXPECT_FALSE(reg.QueryValue(Root::ClassesRoot, kClass, "Stale"));
    EXPECT_FALSE(reg.KeyExists(Root::ClassesRoot, kClass + "\\Leftover"));
    EXPECT_EQ(reg.QueryString(Root::ClassesRoot, kClass + "\\InprocServer32", ""), "/new/m.so");
    // The class key and {OTHER}: rebuilding one must not disturb its neighbour.
    EXPECT_EQ(reg.SubkeyNames(Root::ClassesRoot, "CLSID").size(), 2u);
    EXPECT_EQ(reg.QueryString(Root::ClassesRoot, "CLSID\\{OTHER}", ""), "someone else's");
}

TEST_F(RegistrarTest, UnregistrationKeepsNoRemoveKeysAndOthersEntries) {
    ASSERT_EQ(Run(RegistrarMode::Register), S_OK);
    {
        Store reg(Store::Mode::Write);
        // Sample.Thing.1 has no NoRemove mark, so unregistering deletes it with everything below,
        // even keys the script never wrote.
        reg.SetString(Root::ClassesRoot, "Sample.Thing.1\\Extra", "", "below, goes too");
        reg.SetString(Root::LocalMachine, "SOFTWARE\\Other", "", "stays");
        reg.Commit();
    }
    ASSERT_EQ(Run(RegistrarMode::Unregister), S_OK);
    Store reg(Store::Mode::Read);
    EXPECT_FALSE(reg.KeyExists(Root::ClassesRoot, "Sample.Thing.1"));
    EXPECT_FALSE(reg.KeyExists(Root::ClassesRoot, kClass));
    EXPECT_TRUE(reg.KeyExists(Root::ClassesRoot, "CLSID"));
    EXPECT_TRUE(reg.KeyExists(Root::LocalMachine, "SOFTWARE\\Some Objects"));
    // The NoRemove parent stays but its ForceRemove child is gone, so the key is left empty.
    EXPECT_TRUE(reg.SubkeyNames(Root::LocalMachine, "SOFTWARE\\Some Objects").empty());
    EXPECT_EQ(reg.QueryString(Root::LocalMachine, "SOFTWARE\\Other", ""), "stays");
}

TEST_F(RegistrarTest, AModulePathOverTheLimitFailsAndWritesNothing) {
    // The slash and 258 letters make 259 characters; the b appended below makes 260, which is
    // refused.
    std::string path = "/" + std::string(258, 'a');
    std::string value;
    EXPECT_EQ(MakeModuleReplacement(path, &value), S_OK);  // 259 characters fit
    EXPECT_EQ(Run(RegistrarMode::Register, path + "b"), static_cast<HRESULT>(0x8007007A));
    Store reg(Store::Mode::Read);
    EXPECT_FALSE(reg.KeyExists(Root::ClassesRoot, "CLSID"));
}

TEST_F(RegistrarTest, MalformedScriptsChangeNothing) {
    // In turn: an unclosed quote, an unknown root, an unknown value type, a number that is not
    // numeric, a replacement nobody supplied, missing closing braces, and a backslash inside a key
    // name.
    const char* scripts[] = {
        "HKCR { Key = s 'open }",
        "HKCU { Key }",
        "HKCR { Key { val V = x 'what' } }",
        "HKCR { Key = d 'ten' }",
        "HKCR { Key = s '%UNKNOWN%' }",
        "HKCR { Key { Child ",
        "HKCR { 'A\\B' }",
    };
    for (const char* script : scripts) {
        EXPECT_EQ(RunRegistrarScript(script, RegistrarMode::Register, {}), DISP_E_EXCEPTION)
            << script;
        Store reg(Store::Mode::Read);
        // The empty path lists the keys directly under the root. Some scripts fail only after
        // naming a valid key, so an empty list shows that nothing was written before the error.
        EXPECT_TRUE(reg.SubkeyNames(Root::ClassesRoot, "").empty()) << script;
    }
    // A doubled percent sign stands for one literal sign, in key names as well as values.
    EXPECT_EQ(RunRegistrarScript("HKCR { 'Pct%%' = s '100%%' }", RegistrarMode::Register, {}), S_OK);
    EXPECT_EQ(qxreg::ReadString(Root::ClassesRoot, "Pct%", ""), "100%");
}

TEST_F(RegistrarTest, ACorruptRegistryFileIsReportedAndLeftAlone) {
    {
        Store reg(Store::Mode::Write);
        reg.Commit();
    }
    std::string path = dir_ + "/registry.reg";
    std::system(("echo 'garbage' > " + path).c_str());
    EXPECT_EQ(Run(RegistrarMode::Register), HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT));
    FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // Zero-filled so the text is terminated; fgets keeps the newline, which is why the expected
    // text ends with one.
    char buf[32] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
    std::fclose(f);
    EXPECT_STREQ(buf, "garbage\n");
}

}  // namespace
