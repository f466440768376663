// regsvr32 registers the server with every key and value its scripts and type library name,
// registering again leaves one clean copy of each ForceRemove key, and unregistering (twice in
// a row) takes away exactly what registration added, read back through the registry API.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServerUnderTest.h"
#include "VersionBlock.h"

namespace {

// Runs regsvr32 on the module under test and reads the registry back to check what it wrote and
// removed. One table of expected entries, built per test from the module's path, drives the
// checks: its values must be there after registering, and its keys gone after unregistering. A
// snapshot of subkey names, taken before the first registration, is compared after each
// unregistration to catch extra or lost keys. Each test starts with an unregistration, so a run
// that stopped halfway is cleaned up by the next one. A last test reads the module's version
// strings.
const std::wstring kClsid = L"{9E3C1D72-48A5-4B6F-8C0D-1F2A7B5E9C34}";
const std::wstring kAppId = L"{2D8F6B40-7E1C-4A93-B5D2-8C4E0F1A7B63}";
const std::wstring kLibId = L"{5B0E7A31-6C2D-4F8E-9A41-3D7C2E19B6A0}";
const std::wstring kIid = L"{C47A2E18-3B9D-4E61-A7F0-6D8B1C3E5A92}";
const std::wstring kBhoKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects";

// Owns one open registry handle and closes it at scope end, so the early returns in the readers
// below leak nothing. A failed open leaves the handle null, and nothing is closed. Don't copy a
// Key: both copies would close the same handle.
struct Key {
    HKEY handle = nullptr;
    ~Key() {
        if (handle != nullptr) ::RegCloseKey(handle);
    }
};

// Any failure to open counts as absent. No WOW64 flag is passed, here or in the other readers, so
// on 64-bit Windows a 32-bit test reads the 32-bit view of redirected keys; the test's bitness has
// to match the module's.
bool KeyExists(HKEY root, const std::wstring& path) {
    Key key;
    return ::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key.handle) == ERROR_SUCCESS;
}

// Gives nullopt when the key or value is missing, when the type is not REG_SZ, or when the data
// does not fit the buffer. An empty name reads the key's default value.
std::optional<std::wstring> ReadString(HKEY root, const std::wstring& path,
                                       const std::wstring& name) {
    Key key;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key.handle) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    DWORD type = 0;
    wchar_t buffer[1024];
    // Holds back one wchar_t (2048 - 2 = 2046 bytes), because registry strings need not be stored
    // with a terminator. The write at size / 2 is then in bounds even for a full read: index 1023
    // of 1024.
    DWORD size = sizeof buffer - sizeof(wchar_t);
    if (::RegQueryValueExW(key.handle, name.c_str(), nullptr, &type,
                           reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
        type != REG_SZ) {
        return std::nullopt;
    }
    buffer[size / sizeof(wchar_t)] = 0;
    return std::wstring(buffer);
}

std::optional<DWORD> ReadDword(HKEY root, const std::wstring& path, const std::wstring& name) {
    Key key;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key.handle) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    if (::RegQueryValueExW(key.handle, name.c_str(), nullptr, &type,
                           reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD) {
        return std::nullopt;
    }
    return value;
}

// A missing key and a key without values both give an empty list, so a caller that cares must also
// ask KeyExists. A default value that has been set is listed under an empty name.
std::vector<std::wstring> ValueNames(HKEY root, const std::wstring& path) {
    std::vector<std::wstring> names;
    Key key;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key.handle) != ERROR_SUCCESS) {
        return names;
    }
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // Reset on every pass: the call takes the buffer's capacity here and overwrites it with
        // the length of the name found.
        DWORD length = 256;
        if (::RegEnumValueW(key.handle, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        names.emplace_back(name, length);
    }
    return names;
}

// An empty path lists the root itself. Returned as a set, so two readings compare equal whatever
// order the registry enumerates in.
std::set<std::wstring> SubkeyNames(HKEY root, const std::wstring& path) {
    std::set<std::wstring> names;
    Key key;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key.handle) != ERROR_SUCCESS) {
        return names;
    }
    for (DWORD i = 0;; ++i) {
        // Key names are limited to 255 characters, so 256 leaves room for the terminator.
        wchar_t name[256];
        DWORD length = 256;
        if (::RegEnumKeyExW(key.handle, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        names.emplace(name, length);
    }
    return names;
}

// Cuts each UTF-16 unit down to one char, which keeps ASCII text intact.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// The trees registration writes into, each as the set of its subkeys' names.
struct Snapshot {
    std::set<std::wstring> classes, clsids, appIds, typeLibs, interfaces, helperObjects;
    static Snapshot Take() {
        return {SubkeyNames(HKEY_CLASSES_ROOT, L""),         SubkeyNames(HKEY_CLASSES_ROOT, L"CLSID"),
                SubkeyNames(HKEY_CLASSES_ROOT, L"AppID"),    SubkeyNames(HKEY_CLASSES_ROOT, L"TypeLib"),
                SubkeyNames(HKEY_CLASSES_ROOT, L"Interface"), SubkeyNames(HKEY_LOCAL_MACHINE, kBhoKey)};
    }
    // Compares names one level deep only: a changed value or a deeper key inside an existing
    // subkey does not show here.
    bool operator==(const Snapshot& o) const {
        return classes == o.classes && clsids == o.clsids && appIds == o.appIds &&
               typeLibs == o.typeLibs && interfaces == o.interfaces &&
               helperObjects == o.helperObjects;
    }
};

// One value to be found under a key. Either text or dword is filled in; ExpectEveryEntry reads a
// REG_DWORD whenever text is empty.
struct Expected {
    HKEY root;
    std::wstring key;
    std::wstring value;  // L"" is the default value
    std::optional<std::wstring> text;
    std::optional<DWORD> dword;
};

// There is no TearDown: the registration test ends unregistered when it runs through, and
// otherwise SetUp of the next test removes what is left.
class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = driver::ModuleUnderTest();
        // A fatal failure here skips the test body, so regsvr32 is not run on a path that does not
        // exist.
        ASSERT_NE(::GetFileAttributesW(module_.c_str()), INVALID_FILE_ATTRIBUTES)
            << "The module " << Narrow(module_) << " is missing.";
        // Whatever an earlier run left registered goes first, so the snapshot is clean.
        driver::RunRegsvr32(module_, true);
    }

    // A key appears once for each value expected in it, so the checks for absent keys visit some
    // keys more than once.
    std::vector<Expected> EveryEntry() const {
        const std::wstring clsidKey = L"CLSID\\" + kClsid;
        return {
            {HKEY_CLASSES_ROOT, L"AppID\\" + kAppId, L"", L"QXPluginForIE", {}},
            {HKEY_CLASSES_ROOT, L"AppID\\QXPluginForIE.DLL", L"AppID", kAppId, {}},
            {HKEY_CLASSES_ROOT, L"QXPluginForIE.QXBHO.1", L"", L"Vantrel GPS Link", {}},
            {HKEY_CLASSES_ROOT, L"QXPluginForIE.QXBHO.1\\CLSID", L"", kClsid, {}},
            {HKEY_CLASSES_ROOT, L"QXPluginForIE.QXBHO", L"", L"Vantrel GPS Link", {}},
            {HKEY_CLASSES_ROOT, L"QXPluginForIE.QXBHO\\CLSID", L"", kClsid, {}},
            {HKEY_CLASSES_ROOT, L"QXPluginForIE.QXBHO\\CurVer", L"", L"QXPluginForIE.QXBHO.1", {}},
            {HKEY_CLASSES_ROOT, clsidKey, L"", L"Vantrel GPS Link", {}},
            {HKEY_CLASSES_ROOT, clsidKey, L"AppID", kAppId, {}},
            {HKEY_CLASSES_ROOT, clsidKey + L"\\ProgID", L"", L"QXPluginForIE.QXBHO.1", {}},
            {HKEY_CLASSES_ROOT, clsidKey + L"\\VersionIndependentProgID", L"",
             L"QXPluginForIE.QXBHO", {}},
            {HKEY_CLASSES_ROOT, clsidKey + L"\\InprocServer32", L"", module_, {}},
            {HKEY_CLASSES_ROOT, clsidKey + L"\\InprocServer32", L"ThreadingModel", L"Apartment", {}},
            {HKEY_CLASSES_ROOT, clsidKey + L"\\TypeLib", L"", kLibId, {}},
            {HKEY_LOCAL_MACHINE, kBhoKey + L"\\" + kClsid, L"", L"QXBHO", {}},
            {HKEY_LOCAL_MACHINE, kBhoKey + L"\\" + kClsid, L"NoExplorer", {}, 1u},
            {HKEY_CLASSES_ROOT, L"TypeLib\\" + kLibId + L"\\1.0", L"",
             L"QXPluginForIE 1.0 Type Library", {}},
            // A 32-bit module's type library is registered for win32, a 64-bit one's for win64.
            {HKEY_CLASSES_ROOT,
             L"TypeLib\\" + kLibId + (sizeof(void*) == 4 ? L"\\1.0\\0\\win32" : L"\\1.0\\0\\win64"),
             L"", module_, {}},
            {HKEY_CLASSES_ROOT, L"Interface\\" + kIid, L"", L"IQXBHO", {}},
        };
    }

    void ExpectEveryEntry() const {
        for (const Expected& e : EveryEntry()) {
            SCOPED_TRACE(Narrow(e.key) + " value '" + Narrow(e.value) + "'");
            if (e.text) {
                const std::optional<std::wstring> text = ReadString(e.root, e.key, e.value);
                // A fatal failure leaves only this function; the calling test carries on with its
                // next step.
                ASSERT_TRUE(text.has_value());
                // Ignores case, so a module path that differs only in capitals, such as "C:\T" and
                // "c:\t", still matches.
                EXPECT_EQ(::lstrcmpiW(text->c_str(), e.text->c_str()), 0)
                    << Narrow(*text) << " instead of " << Narrow(*e.text);
            } else {
                // A missing value reads as nullopt, which differs from the expected 1 and fails.
                EXPECT_EQ(ReadDword(e.root, e.key, e.value), e.dword);
            }
        }
        // The Programmable key is there, and empty.
        const std::wstring programmable = L"CLSID\\" + kClsid + L"\\Programmable";
        // Checked apart from the values, since ValueNames is also empty for a key that does not
        // exist.
        EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, programmable));
        EXPECT_TRUE(ValueNames(HKEY_CLASSES_ROOT, programmable).empty());
    }

    std::wstring module_;
};

// The order matters: snapshot, register, plant stale data, register again, unregister twice. The
// snapshot has to precede the first registration, as it is the state both unregistrations must
// return to.
TEST_F(RegistrationTest, Regsvr32WritesEveryEntryAndUnregisteringTwiceRemovesExactlyThem) {
    const Snapshot before = Snapshot::Take();
    for (const Expected& e : EveryEntry()) {
        // rfind with position 0 tests for a prefix. Rows under TypeLib, Interface and the helper
        // object key are not checked beforehand.
        if (e.key.rfind(L"AppID\\", 0) == 0 || e.key.rfind(L"CLSID\\", 0) == 0 ||
            e.key.rfind(L"QXPluginForIE", 0) == 0) {
            EXPECT_FALSE(KeyExists(e.root, e.key)) << Narrow(e.key) << " is there before.";
        }
    }

    ASSERT_EQ(driver::RunRegsvr32(module_, false), 0u);
    ExpectEveryEntry();

    // A stale value and subkey under the ForceRemove keys go when registering again.
    const std::wstring clsidKey = L"CLSID\\" + kClsid;
    const std::wstring bhoEntry = kBhoKey + L"\\" + kClsid;
    for (const auto& [root, path] : {std::pair{HKEY_CLASSES_ROOT, clsidKey},
                                     std::pair{HKEY_LOCAL_MACHINE, bhoEntry}}) {
        // Both handles close at the end of each pass, before regsvr32 runs again.
        Key key;
        ASSERT_EQ(::RegCreateKeyExW(root, (path + L"\\Stale").c_str(), 0, nullptr, 0,
                                    KEY_ALL_ACCESS, nullptr, &key.handle, nullptr),
                  ERROR_SUCCESS);
        Key parent;
        ASSERT_EQ(::RegOpenKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS, &parent.handle),
                  ERROR_SUCCESS);
        // The size is in bytes and counts the terminator: two characters, 4 bytes.
        ASSERT_EQ(::RegSetValueExW(parent.handle, L"Stale", 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(L"x"), 2 * sizeof(wchar_t)),
                  ERROR_SUCCESS);
    }
    ASSERT_EQ(driver::RunRegsvr32(module_, false), 0u);
    ExpectEveryEntry();
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, clsidKey + L"\\Stale"));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, bhoEntry + L"\\Stale"));
    // ExpectEveryEntry has just read values from both keys, so nullopt here means that the value
    // is gone, not the key.
    EXPECT_FALSE(ReadString(HKEY_CLASSES_ROOT, clsidKey, L"Stale").has_value());
    EXPECT_FALSE(ReadString(HKEY_LOCAL_MACHINE, bhoEntry, L"Stale").has_value());

    // The second round finds nothing registered and must still exit with 0 and leave the registry
    // as it was.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("unregistration " + std::to_string(round));
        EXPECT_EQ(driver::RunRegsvr32(module_, true), 0u);
        for (const Expected& e : EveryEntry()) {
            EXPECT_FALSE(KeyExists(e.root, e.key)) << Narrow(e.key) << " is still there.";
        }
        // These parents are shared with other software, so unregistration may delete only the
        // module's own subkeys.
        EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"AppID"));
        EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID"));
        EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kBhoKey));
        EXPECT_TRUE(Snapshot::Take() == before)
            << "Unregistration removed more or less than registration added.";
    }
}

TEST_F(RegistrationTest, TheModuleCarriesItsVersionBlock) {
    const std::string module = Narrow(module_);
    const struct {
        const char* name;
        const char* value;
    } entries[] = {
        {"CompanyName", "Vantrel"},
        {"FileDescription", "Vantrel GPS Link"},
        {"ProductName", "Vantrel GPS Link"},
        {"FileVersion", "1.0.0.1"},
        {"ProductVersion", "1.0.0.1"},
        {"InternalName", "QXPluginForIE.dll"},
        {"OriginalFilename", "QXPluginForIE.dll"},
    };
    for (const auto& e : entries) {
        // The expected text is wrapped in an optional, so an absent version string compares
        // unequal instead of passing.
        EXPECT_EQ(driver::VersionString(module, e.name), std::optional<std::string>(e.value))
            << e.name;
    }
}

}  // namespace
